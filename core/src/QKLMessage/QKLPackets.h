// The beginnings of the packets that many callers build.
#pragma once

#include "QKLMessage/QKLMessageHolder.h"

#include <string_view>

namespace QKL {

/// An empty message of the current version.
QKLMessageHolder makePacket();
/// A request with a fresh id and an empty `data`. An empty origin or target is left out.
QKLMessageHolder makeRequest(std::string_view origin, std::string_view target, int priority = Priority::Normal);
QKLMessageHolder makeReply(const QKLMessage& request, std::string_view sender);
QKLMessageHolder copyOf(const QKLMessage& message);

/// Adds `data/system/command`, in the system namespace, and returns a cursor on the command.
QKLMessageIterator addSystemCommand(QKLMessage& message, QKLKey command);

}  // namespace QKL
