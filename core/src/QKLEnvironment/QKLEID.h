#pragma once

#include "QKLCore/QKLGUID.h"

#include <functional>
#include <vector>

namespace QKL {

/// The id of an environment: a host with its agent, a container or a virtual machine.
class QKLEID : public QKLGUID {
public:
    static const QKLEID EID_INVALID;

    using QKLGUID::QKLGUID;
    explicit constexpr QKLEID(const QKLGUID& id) : QKLGUID(id) {}
    static QKLEID generate() { return QKLEID(QKLGUID::generate()); }
};

inline constexpr QKLEID QKLEID::EID_INVALID{};

using QKLEnvIDComparator = std::less<QKLEID>;
using QKLEIDList = std::vector<QKLEID>;

}  // namespace QKL
