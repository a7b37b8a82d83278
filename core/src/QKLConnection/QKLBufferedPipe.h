#pragma once

#include "QKLConnection/QKLIOPipe.h"
#include "QKLCore/QKLDelegate.h"
#include "QKLMessage/QKLMessage.h"

#include <memory>

namespace QKL {

class QKLPacketStream;

/// Packets over a byte pipe. It reads both wire forms, and writes the one that `setMessageType` chose.
class QKLBufferedPipePrototype : public QKLIOPipePrototype {
public:
    using Notifier = QKLDelegate<void, const char*, std::size_t>;

    QKLBufferedPipePrototype();
    ~QKLBufferedPipePrototype() override;

    /// Framing on writes binary packets, off writes text. It starts on, except on an accepted pipe: that writes
    /// text until a binary packet arrives. What is set here holds, whatever arrives later.
    void setMessageType(bool framing);
    /// Shows every chunk of bytes that is written or read (inside TLS, the plain ones); empty ones undo that.
    /// A notifier only looks: it must not use the pipe.
    void setRWNHandlers(Notifier written, Notifier read);
    /// How many bytes have been taken from the peer so far, delivered or not.
    std::uint64_t bytesReceived() const;

    /// Writes what is queued, then waits for one message, which the caller owns; 0, or -1 at the end or on a bad
    /// packet.
    virtual int readMessage(QKLMessage*& message);
    /// Takes the message and writes it behind whatever is queued; 0 or -1. It waits until the peer has taken
    /// all, so it works while the pipe's loop stands still. Only a pipe that works on a loop and is an accepted
    /// client's, or is still connecting, never waits: what its peer does not take at once follows later.
    virtual int writeMessage(QKLMessage* message);

    /// Raw bytes share their buffers, and so their order, with the packets.
    std::int64_t read(char* buffer, std::size_t size) override;
    int write(const char* data, std::size_t size) override;

protected:
    void setChannel(std::unique_ptr<QKLChannel> channel) override;
    QKLPacketStream& packetStream() const { return *m_packetStream; }
    /// Sends off what `write` or `writeMessage` has queued; 0 or -1.
    virtual int pushOutput();

private:
    const std::unique_ptr<QKLPacketStream> m_packetStream;
};

}  // namespace QKL
