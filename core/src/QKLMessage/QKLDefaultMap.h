#pragma once

#include "QKLMessage/QKLTags.h"

#include <string>
#include <string_view>

namespace QKL {

/// Between the ids of elements, namespaces and types, and their names.
struct QKLDefaultMap {
    /// Empty for a number that is no id.
    static std::string_view nameOf(Tag id);
    static std::string_view nameOf(Namespace id);
    /// `Tag::Current` and `Namespace::None` for a name that has no id.
    static Tag tagNamed(std::string_view name);
    static Namespace namespaceNamed(std::string_view name);

    /// What elements call this namespace or type: its name or, for want of one, its number. Empty for the ids
    /// that stand for none.
    static std::string findNSID(int id);
    static std::string findTypeID(int id);
};

}  // namespace QKL
