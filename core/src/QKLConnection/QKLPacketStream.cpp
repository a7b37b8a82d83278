/*
 * Cuts what a channel receives into packets, and queues what is to leave until the channel takes
 * it. On a channel of bytes, input goes through a scanner and output is serialized as it is put;
 * on one between threads, whole messages pass through two queues instead. `use` comes first, then
 * `receive` fills the input that `take` or `takeRaw` empties, while `put` only queues for `flush`.
 * The end of the input stops reading, but packets that have already arrived can still be taken.
 */
#include "QKLConnection/QKLPacketStream.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLThreadEnd.h"

#include <algorithm>
#include <cerrno>

namespace QKL {
namespace {

/// One read. It lands on the stack first, so that a pipe's memory follows the bytes it has received.
constexpr std::size_t CHUNK_SIZE = 64 << 10;

}  // namespace

void QKLPacketStream::use(QKLChannel* channel)
{
    // Only output meant for an earlier channel is dropped. This must precede the change of
    // `m_messages`, which decides what there is to clear.
    if (std::exchange(m_channel, channel))
        clearOutput();
    clearInput();
    QKLThreadEnd* const threadEnd = channel ? channel->threadEnd() : nullptr;
    m_messages = threadEnd ? std::make_unique<Messages>(Messages{*threadEnd, {}, {}}) : nullptr;
    m_failure = 0;
    m_ended = m_broken = false;
}

void QKLPacketStream::setForm(WireForm form)
{
    m_form = form == WireForm::Binary ? Form::ChosenBinary : Form::ChosenText;
}

void QKLPacketStream::answerInKind()
{
    // A chosen form has a value of its own, so it fails this test and stays.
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
    if (written || read)
        m_notifiers = std::make_unique<Notifiers>(Notifiers{std::move(written), std::move(read)});
    else
        m_notifiers.reset();
}

bool QKLPacketStream::receive()
{
    if (m_ended)
        return false;
    if (m_messages)
        return receiveMessages();

    char chunk[CHUNK_SIZE];
    const std::int64_t size = m_channel->receive(chunk, sizeof chunk);
    if (size <= 0) {
        // 0 is an orderly end, without a failure. EAGAIN only means that nothing is there yet, and
        // leaves the input open.
        if (size == 0 || errno != EAGAIN)
            end(size == 0 ? 0 : errno);
        return false;
    }
    m_input.tail().append(chunk, size);
    m_received += size;
    reconsider();
    if (m_notifiers)
        m_notifiers->read(chunk, size);
    return true;
}

bool QKLPacketStream::receiveMessages()
{
    const std::size_t before = m_messages->arrived.size();
    // Messages may still have come with the last call before the end, so the answer below depends
    // on the count and not on this result.
    if (!m_messages->threadEnd.receive(m_messages->arrived))
        end(0);
    reconsider();
    return m_messages->arrived.size() > before;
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
    clearInput();
    end(failure);
}

void QKLPacketStream::clearInput()
{
    m_input.clear();
    if (m_messages)
        m_messages->arrived.clear();
    m_scanner.reset();
}

void QKLPacketStream::end(int failure)
{
    m_ended = true;
    // The first failure stays. After a write that failed with EPIPE, the reading of the rest may
    // end in ECONNRESET, yet EPIPE is what gets reported.
    if (m_failure == 0)
        m_failure = failure;
}

QKLPacketStream::Taken QKLPacketStream::take(QKLMessageHolder& message)
{
    if (m_messages)
        return takeMessage(message);

    const std::string_view bytes = m_input.bytes();
    switch (m_scanner.scan(bytes, m_limit)) {
    case QKLPacketScanner::Result::Incomplete:
        // Keeps `hasNews` false until more input arrives or the limit changes, so that the same
        // bytes are not scanned in vain.
        m_tooShort = true;
        return Taken::Nothing;
    case QKLPacketScanner::Result::TooLarge:
        return tooLarge();
    case QKLPacketScanner::Result::Malformed:
        failWith(EPROTO, "Cannot read a packet: it is in neither wire form");
        return Taken::Malformed;
    case QKLPacketScanner::Result::Complete:
        break;
    }

    // The message is built from a view into the input, so the bytes may be consumed only
    // afterwards. When this fails they stay, and another call would meet them again.
    message.reset(QKLMsgFactory::createNew(m_scanner, bytes));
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

QKLPacketStream::Taken QKLPacketStream::takeMessage(QKLMessageHolder& message)
{
    // The exact size is worked out only if the bound exceeds the limit. With a limit of 1000, a
    // bound of 900 passes at once, and a bound of 1200 passes if the size proves to be 950.
    QKLMessageFifo& arrived = m_messages->arrived;
    if (arrived.empty())
        return Taken::Nothing;
    // Let through, it would close a pipe further on that is not to blame.
    if (const QKLMessage& next = arrived.front(); next.binarySizeBound() > m_limit && next.binarySize() > m_limit)
        return tooLarge();
    message = arrived.pop();
    return Taken::Packet;
}

QKLPacketStream::Taken QKLPacketStream::tooLarge() const
{
    failWith(EMSGSIZE, formatText("A packet is larger than %u bytes", m_limit));
    return Taken::TooLarge;
}

void QKLPacketStream::takeRaw(const RawReader& reader)
{
    // The bytes are set aside, where nothing that the reader does to the pipe can move them.
    QKLByteQueue shown;
    shown.swap(m_input);
    m_scanner.reset();
    m_tooShort = true;

    // A reader that claims more than it was shown counts as having used it all.
    const std::size_t used = std::min(reader(shown.bytes()), shown.size());
    // The reader has closed the pipe, and what it left goes with it.
    if (!m_channel)
        return;
    if (used != 0)
        reconsider();
    // The rest goes before what arrived during the call. If 6 of 10 bytes were used and 3 came in
    // meanwhile, the input holds the 4 old ones and then the 3 new.
    shown.consume(used);
    shown.tail().append(m_input.bytes());
    shown.swap(m_input);
}

void QKLPacketStream::put(QKLMessageHolder message)
{
    if (m_messages)
        return m_messages->unsent.push(std::move(message));
    // The form is settled here, so a later change does not touch what already waits.
    // `TextUntilBinary` still writes text.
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

    // Bytes go first: they may include what was put before there was a channel, when messages too
    // were serialized.
    if (!m_broken && (sendBytes() != 0 || sendMessages() != 0)) {
        m_broken = true;
        m_failure = errno;
        receiveRest();
    }
    // Also drops what was put after the break, so `waiting` falls to 0 and `flushBy` can finish.
    if (m_broken)
        clearOutput();
}

int QKLPacketStream::sendBytes()
{
    while (!m_output.empty()) {
        const std::int64_t sent = m_channel->send(m_output.front());
        // A full channel is no failure: the rest stays queued for the next flush.
        if (sent < 0)
            return errno == EAGAIN ? 0 : -1;
        // Must come before `consume`, which gives up the bytes that it shows.
        if (m_notifiers)
            m_notifiers->written(m_output.front().data(), sent);
        m_output.consume(sent);
        m_written += sent;
    }
    return 0;
}

int QKLPacketStream::sendMessages()
{
    if (!m_messages)
        return 0;
    QKLMessageFifo& unsent = m_messages->unsent;
    const std::size_t before = unsent.size();
    if (before != 0 && !m_messages->threadEnd.send(unsent))
        return failWith(EPIPE);
    // The thread end may take only some: if 5 waited and 2 remain, 3 were written.
    m_written += before - unsent.size();
    return 0;
}

void QKLPacketStream::clearOutput()
{
    m_output.clear();
    if (m_messages)
        m_messages->unsent.clear();
}

int QKLPacketStream::flushBy(QKLDeadline deadline)
{
    if (!m_channel)
        return failWith(ENOTCONN);
    if (m_channel->establishBy(deadline) != 0)
        return -1;

    for (flush(); waiting() != 0; flush()) {
        // Once the input has ended it no longer waits for it, since a closed peer stays readable
        // and would turn this into a busy loop.
        if (m_channel->await(!m_ended, true, deadline) != 0)
            return -1;
        receive();
    }
    return m_broken ? failWith(m_failure) : 0;
}

int QKLPacketStream::receiveBy(QKLDeadline deadline)
{
    while (!receive()) {
        // Checked only after a read that brought nothing, so the last input is reported before the
        // end is. An end without a failure becomes EPIPE.
        if (m_ended)
            return m_failure ? failWith(m_failure) : failWith(EPIPE, "The peer closed the pipe");
        if (m_channel->await(true, false, deadline) != 0)
            return -1;
    }
    return 0;
}

}  // namespace QKL
