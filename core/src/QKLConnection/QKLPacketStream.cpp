#include "QKLConnection/QKLPacketStream.h"

#include "QKLCommon/QKLLastError.h"

#include <algorithm>
#include <cerrno>

namespace QKL {
namespace {

/// One read. It lands on the stack first, so that a pipe's memory follows the bytes it has received.
constexpr std::size_t CHUNK_SIZE = 64 << 10;

}  // namespace

void QKLPacketStream::use(QKLChannel* channel)
{
    if (std::exchange(m_channel, channel))
        m_output.clear();
    m_input.clear();
    m_scanner.reset();
    m_failure = 0;
    m_ended = m_broken = false;
}

void QKLPacketStream::setForm(WireForm form)
{
    m_form = form == WireForm::Binary ? Form::ChosenBinary : Form::ChosenText;
}

void QKLPacketStream::answerInKind()
{
    if (m_form == Form::Binary)
        m_form = Form::TextUntilBinary;
}

void QKLPacketStream::setLimit(std::size_t limit)
{
    m_limit = std::min(limit, MAX_PACKET_SIZE);
    reconsider();
}

void QKLPacketStream::setNotifiers(QKLBufferedPipePrototype::Notifier written, QKLBufferedPipePrototype::Notifier read)
{
    m_notifyWritten = std::move(written);
    m_notifyRead = std::move(read);
}

bool QKLPacketStream::receive()
{
    if (m_ended)
        return false;

    char chunk[CHUNK_SIZE];
    const std::int64_t size = m_channel->receive(chunk, sizeof chunk);
    if (size <= 0) {
        if (size == 0 || errno != EAGAIN)
            end(size == 0 ? 0 : errno);
        return false;
    }
    m_input.tail().append(chunk, size);
    m_received += size;
    reconsider();
    m_notifyRead(chunk, size);
    return true;
}

void QKLPacketStream::receiveAll()
{
    // No kernel buffer is as large: the bound only keeps a peer that goes on sending from holding us here.
    const std::size_t enough = m_input.size() + MAX_PACKET_SIZE;
    while (m_input.size() < enough && receive()) {
    }
}

void QKLPacketStream::receiveRest()
{
    receiveAll();
    end(0);
}

void QKLPacketStream::dropInput(int failure)
{
    m_input.clear();
    m_scanner.reset();
    end(failure);
}

void QKLPacketStream::end(int failure)
{
    m_ended = true;
    if (m_failure == 0)
        m_failure = failure;
}

QKLPacketStream::Taken QKLPacketStream::take(QKLMessageHolder& message)
{
    const std::string_view bytes = m_input.bytes();
    switch (m_scanner.scan(bytes, m_limit)) {
    case QKLPacketScanner::Result::Incomplete:
        m_tooShort = true;
        return Taken::Nothing;
    case QKLPacketScanner::Result::TooLarge:
        failWith(EMSGSIZE, formatText("A packet is larger than %u bytes", m_limit));
        return Taken::TooLarge;
    case QKLPacketScanner::Result::Malformed:
        failWith(EPROTO, "Cannot read a packet: it is in neither wire form");
        return Taken::Malformed;
    case QKLPacketScanner::Result::Complete:
        break;
    }

    message.reset(QKLMsgFactory::createNew(bytes.data(), m_scanner.length()));
    if (!message) {
        failWith(EPROTO, "Cannot read a packet: " + getErrorMessage());
        return Taken::Malformed;
    }
    if (m_form == Form::TextUntilBinary && m_scanner.form() == WireForm::Binary)
        m_form = Form::Binary;
    m_input.consume(m_scanner.length());
    m_scanner.reset();
    return Taken::Packet;
}

void QKLPacketStream::takeRaw(const RawReader& reader)
{
    // The bytes are set aside, where nothing that the reader does to the pipe can move them.
    QKLByteQueue shown;
    shown.swap(m_input);
    m_scanner.reset();
    m_tooShort = true;

    const std::size_t used = std::min(reader(shown.bytes()), shown.size());
    if (!m_channel)
        return;
    if (used != 0)
        reconsider();
    shown.consume(used);
    shown.tail().append(m_input.bytes());
    shown.swap(m_input);
}

void QKLPacketStream::put(QKLMessageHolder message)
{
    const bool binary = m_form == Form::Binary || m_form == Form::ChosenBinary;
    message->serialize(m_output.tail(), binary ? WireForm::Binary : WireForm::Text);
}

void QKLPacketStream::put(std::string_view bytes)
{
    m_output.tail().append(bytes);
}

void QKLPacketStream::flush()
{
    if (!m_channel || !m_channel->isEstablished())
        return;

    while (!m_output.empty() && !m_broken) {
        const std::int64_t sent = m_channel->send(m_output.bytes());
        if (sent >= 0) {
            m_notifyWritten(m_output.bytes().data(), sent);
            m_output.consume(sent);
            m_written += sent;
        } else if (errno == EAGAIN) {
            return;
        } else {
            m_broken = true;
            m_failure = errno;
            receiveRest();
        }
    }
    m_output.clear();
}

int QKLPacketStream::flushBy(QKLDeadline deadline)
{
    if (!m_channel)
        return failWith(ENOTCONN);
    if (m_channel->establishBy(deadline) != 0)
        return -1;

    for (flush(); !m_output.empty(); flush()) {
        if (m_channel->await(!m_ended, true, deadline) != 0)
            return -1;
        receive();
    }
    return m_broken ? failWith(m_failure) : 0;
}

int QKLPacketStream::receiveBy(QKLDeadline deadline)
{
    while (!receive()) {
        if (m_ended)
            return m_failure ? failWith(m_failure) : failWith(EPIPE, "The peer closed the pipe");
        if (m_channel->await(true, false, deadline) != 0)
            return -1;
    }
    return 0;
}

}  // namespace QKL
