// All clients of another agent have one origin here, that of its link, and they may use equal ids. What tells them
// apart is the way back: the targets in `src`, to which each link has added the origin that it saw.
#pragma once

#include "QKLMessage/QKLMessage.h"

#include <algorithm>
#include <string>
#include <vector>

namespace QKL {

/// The farthest sender first. Empty for a message that has crossed no link.
inline std::vector<std::string> wayBackOf(const QKLMessage& message)
{
    const auto source = message.root().child(Tag::Src);
    return source ? source->values(Tag::Target) : std::vector<std::string>();
}

/// Whether the message's way back ends in `way`. What lies beyond that is the first sender's own affair.
inline bool cameBy(const QKLMessage& message, const std::vector<std::string>& way)
{
    const auto own = wayBackOf(message);
    return own.size() >= way.size() && std::equal(way.rbegin(), way.rend(), own.rbegin());
}

}  // namespace QKL
