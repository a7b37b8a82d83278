#pragma once

#include "QKLConnection/QKLIOPipe.h"
#include "QKLCore/QKLDelegate.h"
#include "QKLMessage/QKLMessage.h"

#include <chrono>
#include <optional>

namespace QKL {

/// Packets over a byte pipe. It reads both wire forms, and writes the one that `setMessageType` chose.
class QKLBufferedPipePrototype : public QKLIOPipePrototype {
public:
    using Notifier = QKLDelegate<void, const char*, std::size_t>;

    /// Framing on writes binary packets, off writes text. It starts on, except on an accepted pipe: that writes
    /// text until a binary packet arrives. What is set here holds, whatever arrives later.
    void setMessageType(bool framing);
    /// Shows every chunk of bytes that is written or read (inside TLS, the plain ones); empty ones undo that.
    void setRWNHandlers(Notifier written, Notifier read);

    /// Waits for one message, which the caller owns; 0, or -1 at the end or on a bad packet.
    virtual int readMessage(QKLMessage*& message);
    /// Takes the message and writes it behind whatever is queued; 0 or -1. On a loop it never waits: what the
    /// peer does not take at once follows later.
    virtual int writeMessage(QKLMessage* message);
    /// Makes each blocking call fail with ETIMEDOUT after that long. There is no limit at first.
    void setPatience(std::optional<std::chrono::milliseconds> patience);
};

}  // namespace QKL
