#include "QKLConnection/QKLPipeDriver.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLThreadEnd.h"

#include <algorithm>
#include <cerrno>

namespace QKL {
namespace {

/// Packets in one turn: half of what a same-thread queue holds.
constexpr int BATCH_SIZE = 32;
/// With this much waiting in an output, what feeds it is no longer read.
constexpr std::size_t CONGESTED_OUTPUT = 1 << 20;
constexpr std::size_t MAX_OUTPUT = 256 << 20;

std::string describe(const QKLEventLoopPipePrototype& pipe)
{
    QKLConnectivityInfo peer;
    if (pipe.getPeerInfo(peer) != 0)
        return "a pipe";
    return formatText("the pipe to %s:%d", peer.address, peer.port);
}

}  // namespace

QKLPipeDriver::QKLPipeDriver(QKLEventLoopPipePrototype& pipe)
    : QKLLoopWorker(pipe), m_pipe(pipe), m_stream(pipe.packetStream())
{
}

QKLPipeDriver::~QKLPipeDriver()
{
    if (m_feed)
        m_feed->orphan();
    releaseFeeds();
}

// Starting and ending

void QKLPipeDriver::markAccepted()
{
    m_accepted = true;
    m_stream.answerInKind();
}

void QKLPipeDriver::waitForReaders(QKLFeed::Waits waits)
{
    if (!m_feed)
        m_feed = makeRef<QKLFeed>(waits, [this] { schedule(); });
}

int QKLPipeDriver::start()
{
    if (isShut() || !m_pipe.channel())
        return failWith(ENOTCONN);
    if (hasJoined())
        return 0;
    if (!join())
        return failWith(EINVAL, "The pipe has no event loop");

    m_watches.emplace(poller(), *this);
    if (m_pipe.channel()->isEstablished() && watch(0) != 0) {
        const int code = errno;
        const auto held = retire();
        return failWith(code);
    }
    catchUp();
    return 0;
}

/// Takes the channel's setting up one step further; true once it is done.
bool QKLPipeDriver::establish()
{
    QKLChannel& channel = *m_pipe.channel();
    if (channel.isEstablished())
        return true;

    const QKLChannel::Setup setup = channel.establish();
    if (setup == QKLChannel::Setup::Done) {
        scheduleFlush();
        return true;
    }
    if (setup == QKLChannel::Setup::WantsRetry) {
        scheduleAfter(QKLChannel::RETRY_DELAY);
    } else if (setup == QKLChannel::Setup::Failed) {
        const int code = errno;
        QKL_LOG(Warning, "%s", getErrorMessage());
        shut(code, getErrorMessage());
    } else if (watch(setup == QKLChannel::Setup::WantsRead ? QKLWatch::READABLE : QKLWatch::WRITABLE) != 0) {
        shut(errno, formatWin32Error(errno));
    }
    return false;
}

Ref<QKLRefCounter> QKLPipeDriver::retire()
{
    m_watches.reset();
    leavePartner();
    return leave();
}

void QKLPipeDriver::shut(int code, std::string reason)
{
    if (isShut())
        return;
    m_closeCode = code;
    m_closeReason = std::move(reason);
    hangUp();

    if (!loop())
        m_pipe.close(code);
    else if (join())
        schedule();
    else
        abandon();
}

/// Closes for something that the peer did.
void QKLPipeDriver::refuse(int code, const std::string& reason)
{
    QKL_LOG(Error, "Closing %s. %s", describe(m_pipe), reason);
    shut(code, reason);
}

void QKLPipeDriver::hangUp()
{
    m_state = State::Shut;
    m_watches.reset();
    leavePartner();
    releaseFeeds();
    if (QKLChannel* channel = m_pipe.channel()) {
        m_stream.flush();
        channel->hangUp();
        m_pipe.setChannel(nullptr);
    }
}

Ref<QKLRefCounter> QKLPipeDriver::finish()
{
    hangUp();
    m_state = State::Closed;
    return leave();
}

void QKLPipeDriver::abandon()
{
    m_stream.setNotifiers({}, {});
    const auto held = finish();
    const auto dropped = std::pair(takeRawTasks(), m_pipe.endTasks());
}

std::vector<QKLPipeDriver::Handler> QKLPipeDriver::takeRawTasks()
{
    std::vector<Handler> handlers;
    if (m_rawReader)
        handlers.push_back(std::move(m_rawReader));
    for (Write& write : std::exchange(m_writes, {}))
        if (write.isRaw)
            handlers.push_back(std::move(write.handler));
    return handlers;
}

/// The peer is gone, and nothing is left to do in either direction.
bool QKLPipeDriver::isSpent() const
{
    if (!m_stream.hasEnded() || m_stream.waiting() != 0)
        return false;
    if (m_stream.isBroken() && !mayDeliver())
        return true;  // whoever would resume the reading may be waiting for that write
    return !m_stream.hasNews() || (m_relay && !m_relay->partner);
}

void QKLPipeDriver::closeSpent()
{
    if (const int failure = m_stream.failure())
        shut(failure, formatWin32Error(failure));
    else if (m_stream.endsInsidePacket() && !m_rawReader && !m_relay)
        refuse(EPROTO, "It ended in the middle of a packet");
    else
        shut(0, "The peer closed the pipe");
}

// Turns

void QKLPipeDriver::serve()
{
    if (isShut()) {
        const auto held = finish();
        setErrorText(m_closeReason);
        m_pipe.close(m_closeCode);
        return;
    }
    if (!establish())
        return;

    receive();
    for (int count = 0; count < BATCH_SIZE && m_stream.hasNews() && mayDeliver(); ++count) {
        if (m_relay)
            relayInput();
        else if (m_rawReader)
            deliverRaw();
        else
            deliverPacket();
    }
    if (m_stream.hasEnded())
        scheduleFlush();  // the close comes from there, behind the answers to the last packets
    review();
}

void QKLPipeDriver::flush()
{
    if (!m_watches || !m_pipe.channel()->isEstablished())
        return;

    m_stream.flush();
    if (m_stream.waitingBytes() + m_heldBytes < CONGESTED_OUTPUT)
        releaseFeeds();
    reportWritten();
    if (m_owesEnd && m_stream.waiting() == 0 && m_pipe.channel()) {
        if (m_pipe.channel()->endOutput() == 0)
            m_owesEnd = false;
        else if (errno != EAGAIN)
            return shut(errno, formatWin32Error(errno));
    }
    if (m_relay && m_relay->partner)
        m_relay->partner->review();
    if (m_watches && isSpent())
        closeSpent();
    review();
}

void QKLPipeDriver::catchUp()
{
    schedule();
    scheduleFlush();
}

/// Asks for the next turn that the pipe can use.
void QKLPipeDriver::review()
{
    if (!m_watches || !m_pipe.channel()->isEstablished())
        return;

    const bool delivers = mayDeliver();
    if (delivers && m_stream.hasNews())
        schedule();

    // A link between threads that is full has to be heard of when it takes more again, although nothing waits here.
    const bool wantsRoom = m_stream.waiting() != 0 || m_owesEnd || (m_owesCompletion && isCongested());
    int events = wantsRoom && !isFlushScheduled() ? QKLWatch::WRITABLE : 0;
    if (!m_stream.hasEnded())
        events |= QKLWatch::HUNG_UP | (delivers ? QKLWatch::READABLE : 0);
    if (watch(events) != 0)
        shut(errno, formatWin32Error(errno));
}

int QKLPipeDriver::watch(int events)
{
    const QKLHandlePtr& read = m_pipe.channel()->readHandle();
    const QKLHandlePtr& write = m_pipe.channel()->writeHandle();
    if (!read || !write)
        return failWith(EBADF);
    if (read->getHandle() == write->getHandle())
        return m_watches->read.watch(read, events);
    if (m_watches->read.watch(read, events & ~QKLWatch::WRITABLE) != 0)
        return -1;
    if (!m_watches->write)
        m_watches->write = std::make_unique<QKLWatch>(poller(), *this);
    return m_watches->write->watch(write, events & QKLWatch::WRITABLE);
}

// Input

void QKLPipeDriver::setReading(bool reading)
{
    m_reading = reading;
    catchUp();
}

void QKLPipeDriver::setLimit(std::size_t limit, QKLEventLoopPipePrototype::Oversize oversize)
{
    m_stream.setLimit(limit);
    m_pausesOversize = oversize == QKLEventLoopPipePrototype::Oversize::Pause && limit < MAX_PACKET_SIZE;
    m_oversize = false;
    schedule();
}

int QKLPipeDriver::startRawRead(const Handler& handler)
{
    if (isShut() || m_rawReader || m_relay)
        return failWith(isShut() ? EPIPE : EBUSY);
    m_rawReader = handler;
    m_oversize = false;
    m_stream.reconsider();
    schedule();
    return 0;
}

void QKLPipeDriver::receive()
{
    const int written = m_watches->write ? m_watches->write->takeEvents() : 0;
    const int events = m_watches->read.takeEvents() | (written & QKLWatch::WRITABLE);
    if (events & QKLWatch::WRITABLE)
        scheduleFlush();
    if (events & QKLWatch::HUNG_UP)
        m_stream.receiveRest();  // also while reading is stopped: it is little, and the watch can end
    else if ((events & QKLWatch::READABLE) && mayDeliver() && !m_stream.hasNews())
        m_stream.receive();
}

bool QKLPipeDriver::mayDeliver() const
{
    if (!m_watches || !m_reading || m_oversize)
        return false;
    if (m_relay)
        return m_relay->partner && (m_stream.hasEnded() || m_relay->partner->m_stream.waiting() < CONGESTED_OUTPUT);
    if (m_rawReader)
        return true;  // it adds nothing to the output, and the peer may not read before it has written all
    if (m_holding || (m_feed && m_feed->isHeld()))
        return false;
    return !m_accepted || m_stream.waiting() < CONGESTED_OUTPUT;
}

void QKLPipeDriver::deliverPacket()
{
    QKLMessageHolder message;
    const QKLPacketStream::Taken taken = m_stream.take(message);
    if (taken == QKLPacketStream::Taken::Packet) {
        const QKLFeed::Scope feeding(m_feed.get());
        if (m_feed)
            m_feed->delivered(*message);
        m_pipe.dispatch(message.release());
    } else if (taken == QKLPacketStream::Taken::TooLarge && m_pausesOversize) {
        m_oversize = true;
    } else if (taken != QKLPacketStream::Taken::Nothing) {
        const int code = errno;
        refuse(code, getErrorMessage());
    }
}

void QKLPipeDriver::deliverRaw()
{
    m_stream.takeRaw([this](std::string_view bytes) {
        // Taken out meanwhile, so that a reader that has had enough can start the next.
        Handler reader = std::move(m_rawReader);
        std::size_t used = 0;
        if (reader->readFinished(bytes.data(), bytes.size(), used))
            m_stream.reconsider();
        else if (!m_rawReader && m_state != State::Closed)
            m_rawReader = std::move(reader);
        return used;
    });
}

// Output

void QKLPipeDriver::expect(const QKLMessage& message)
{
    if (!holdsPackets() || isShut())
        return;
    m_heldBytes += message.binarySize();
    // What waits behind a hold is output like the rest, so it holds up what fills it alike.
    QKLFeed* feed = QKLFeed::current();
    if (feed && feed != m_feed && feed->waitsWith(message) && m_heldBytes >= CONGESTED_OUTPUT)
        hold(*feed);
    enforceOutputLimit();
}

void QKLPipeDriver::endOutput()
{
    m_owesEnd = true;
    scheduleFlush();
}

void QKLPipeDriver::holdPackets(bool hold)
{
    m_holding = hold;
    collectPosted();
    push();
    schedule();
}

void QKLPipeDriver::collectPosted()
{
    if (holdsPackets() || isShut())
        return;
    m_heldBytes = 0;
    while (QKLMessageHolder message{m_pipe.popQueue()}) {
        const Handler handler = m_pipe.hasTasks() ? m_pipe.getHandler(message->id()) : nullptr;
        QKLFeed* feed = QKLFeed::current();
        const bool holds = feed && feed != m_feed && feed->waitsWith(*message);
        m_stream.put(std::move(message));
        if (holds && m_stream.waitingBytes() >= CONGESTED_OUTPUT)
            hold(*feed);
        awaitWrite(handler, false);
    }
    if (m_stream.carriesMessages())
        m_stream.flush();  // the thread on the other side may be awake for it, and the rest of the pass is long
    enforceOutputLimit();
}

void QKLPipeDriver::writeRaw(std::string_view bytes, const Handler& handler)
{
    m_stream.put(bytes);
    awaitWrite(handler, true);
    enforceOutputLimit();
}

void QKLPipeDriver::awaitWrite(const Handler& handler, bool isRaw)
{
    if (handler)
        m_writes.push_back({m_stream.written() + m_stream.waiting(), handler, isRaw});
    m_owesCompletion = true;
    m_congested = m_congested || isCongested();
    scheduleFlush();
}

bool QKLPipeDriver::mayBlock() const
{
    return !loop() || (!m_accepted && m_pipe.channel() && m_pipe.channel()->isEstablished());
}

void QKLPipeDriver::push()
{
    m_stream.flush();
    enforceOutputLimit();
    scheduleFlush();
}

void QKLPipeDriver::enforceOutputLimit()
{
    // A pipe without a loop waits for its peer instead.
    if (!loop() || isShut() || m_stream.waitingBytes() + m_heldBytes < MAX_OUTPUT)
        return;
    const char* peer = m_accepted ? "client" : "peer";
    refuse(ENOBUFS, formatText("The %s does not read: %u bytes wait for it", peer, MAX_OUTPUT));
}

bool QKLPipeDriver::isCongested() const
{
    if (!loop() || isShut() || !m_pipe.channel())
        return false;
    // What is on its way over a link between threads is no more than an output that is full can be. A link that takes
    // a few messages at a time leaves the rest here, where they count by the memory that they take, not by number.
    if (const QKLThreadEnd* end = m_stream.threadEnd())
        return end->isCrowded() || m_stream.unsentFootprint() >= CONGESTED_OUTPUT;
    return m_stream.waiting() >= CONGESTED_OUTPUT;
}

void QKLPipeDriver::hold(QKLFeed& feed)
{
    // A pipe without a loop writes all when its user next waits on it, and would never let go.
    if (!loop())
        return;
    if (std::ranges::find(m_heldFeeds, &feed, [](const Ref<QKLFeed>& held) { return held.get(); }) != m_heldFeeds.end())
        return;
    feed.hold();
    m_heldFeeds.emplace_back(&feed);
}

void QKLPipeDriver::releaseFeeds()
{
    for (const Ref<QKLFeed>& feed : std::exchange(m_heldFeeds, {}))
        feed->release();
}

void QKLPipeDriver::reportWritten()
{
    const auto isWritten = [this](const Write& write) { return write.end <= m_stream.written(); };
    if (const auto unfinished = std::partition_point(m_writes.begin(), m_writes.end(), isWritten);
        unfinished != m_writes.begin()) {
        const std::vector<Write> finished(std::move_iterator(m_writes.begin()), std::move_iterator(unfinished));
        m_writes.erase(m_writes.begin(), unfinished);
        for (const Write& write : finished)
            write.handler->writeFinished();
    }

    if (!canWrite() || isCongested() || !m_owesCompletion)
        return;
    const bool relieved = std::exchange(m_congested, false);
    if (m_stream.waiting() == 0) {
        m_owesCompletion = false;
        m_pipe.writeComplete();
    } else if (relieved) {
        m_pipe.outputRelieved();
    }
}

}  // namespace QKL
