/*
 * Turns a byte channel into a pipe for whole messages, with a packet stream doing the buffering.
 * Reading and writing share that one stream: a read first flushes the output, then uses what is
 * already buffered before it waits for more. The waits get their limit from `blockingDeadline`.
 */
#include "QKLConnection/QKLBufferedPipe.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLPacketStream.h"

#include <cerrno>

namespace QKL {
namespace {

/// A peer that is gone may have left an answer, so a broken output does not keep anybody from reading.
bool readyToRead(QKLPacketStream& stream, QKLDeadline deadline)
{
    return stream.flushBy(deadline) == 0 || stream.isBroken();
}

}  // namespace

QKLBufferedPipePrototype::QKLBufferedPipePrototype() : m_packetStream(std::make_unique<QKLPacketStream>()) {}

// Defined here because the header only declares `QKLPacketStream`, and deleting it needs the whole
// type.
QKLBufferedPipePrototype::~QKLBufferedPipePrototype() = default;

void QKLBufferedPipePrototype::setChannel(std::unique_ptr<QKLChannel> channel)
{
    // The stream needs the pointer before the move below empties `channel`.
    m_packetStream->use(channel.get());
    QKLIOPipePrototype::setChannel(std::move(channel));
}

void QKLBufferedPipePrototype::setMessageType(bool framing)
{
    m_packetStream->setForm(framing ? WireForm::Binary : WireForm::Text);
}

void QKLBufferedPipePrototype::setRWNHandlers(Notifier written, Notifier read)
{
    m_packetStream->setNotifiers(std::move(written), std::move(read));
}

std::uint64_t QKLBufferedPipePrototype::bytesReceived() const
{
    return m_packetStream->received();
}

int QKLBufferedPipePrototype::readMessage(QKLMessage*& message)
{
    // One deadline covers the flush and all receiving, so many small chunks cannot stretch the
    // wait.
    const QKLDeadline deadline = blockingDeadline();
    if (!readyToRead(*m_packetStream, deadline))
        return -1;

    QKLMessageHolder held;
    QKLPacketStream::Taken taken{};
    while ((taken = m_packetStream->take(held)) == QKLPacketStream::Taken::Nothing)
        if (m_packetStream->receiveBy(deadline) != 0)
            return -1;

    if (taken != QKLPacketStream::Taken::Packet) {
        // Kept because logging and hanging up may change errno, which the caller is to find as
        // `take` left it.
        const int code = errno;
        QKL_LOG(Error, "Closing a pipe. %s", getErrorMessage());
        m_packetStream->dropInput(code);
        channel()->hangUp();
        errno = code;
        return -1;
    }
    message = held.release();
    return 0;
}

std::int64_t QKLBufferedPipePrototype::read(char* buffer, std::size_t size)
{
    const QKLDeadline deadline = blockingDeadline();
    if (!readyToRead(*m_packetStream, deadline))
        return -1;
    // Only an end without a failure answers 0; a timeout or a broken input answers -1.
    if (!m_packetStream->hasInput() && m_packetStream->receiveBy(deadline) != 0)
        return m_packetStream->hasEnded() && m_packetStream->failure() == 0 ? 0 : -1;

    std::size_t copied = 0;
    // `copy` moves at most `size` bytes: with 10 on offer and a size of 4 it takes 4, and the
    // lambda answers 4.
    m_packetStream->takeRaw([&](std::string_view bytes) { return copied = bytes.copy(buffer, size); });
    return static_cast<std::int64_t>(copied);
}

int QKLBufferedPipePrototype::writeMessage(QKLMessage* message)
{
    m_packetStream->put(QKLMessageHolder(message));
    return pushOutput();
}

int QKLBufferedPipePrototype::write(const char* data, std::size_t size)
{
    m_packetStream->put({data, size});
    return pushOutput();
}

int QKLBufferedPipePrototype::pushOutput()
{
    return m_packetStream->flushBy(blockingDeadline());
}

}  // namespace QKL
