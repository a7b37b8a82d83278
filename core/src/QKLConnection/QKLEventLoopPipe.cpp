/*
 * Drives a message pipe by handing nearly all work to the driver it owns, while the decisions
 * about refusing, connecting, blocking and closing are made here. A channel comes from `attach` or
 * `connect`, a loop from `initialize`, and `accept` or `connect` then starts the driver on that
 * loop. Reads let the driver catch up before they use the buffered base class, and writes go
 * either through the driver or through that base, depending on whether the call may block. The
 * teardown calls collect what the driver gives up and keep it until they are done.
 */
#include "QKLConnection/QKLEventLoopPipe.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLPipeDriver.h"

#include <cerrno>

namespace QKL {

QKLEventLoopPipePrototype::QKLEventLoopPipePrototype() : m_driver(std::make_unique<QKLPipeDriver>(*this)) {}

QKLEventLoopPipePrototype::~QKLEventLoopPipePrototype() = default;

void QKLEventLoopPipePrototype::markAccepted()
{
    m_driver->markAccepted();
}

void QKLEventLoopPipePrototype::waitForReaders(QKLFeed::Waits waits)
{
    m_driver->waitForReaders(waits);
}

bool QKLEventLoopPipePrototype::isCongested() const
{
    return m_driver->isCongested();
}

int QKLEventLoopPipePrototype::initialize(const Ref<QKLEventLoopPrototype>& loop)
{
    // The loop can be exchanged freely until the driver has joined one. After that only the same
    // loop is accepted again, and any other, like a null loop, gives EINVAL.
    if (!loop || (m_driver->hasJoined() && loop != getEventLoop()))
        return failWith(EINVAL);
    m_driver->setLoop(loop);
    return 0;
}

const Ref<QKLEventLoopPrototype>& QKLEventLoopPipePrototype::getEventLoop() const
{
    return m_driver->loop();
}

int QKLEventLoopPipePrototype::accept()
{
    return m_driver->start();
}

int QKLEventLoopPipePrototype::bind(const QKLConnectivityInfo& peer)
{
    m_boundPeer = std::make_unique<QKLConnectivityInfo>(peer);
    return 0;
}

int QKLEventLoopPipePrototype::connect(const QKLConnectivityInfo* peer)
{
    // Being shut wins over having joined, so a pipe that is both answers EPIPE and not EISCONN.
    if (m_driver->isShut() || m_driver->hasJoined())
        return failWith(m_driver->isShut() ? EPIPE : EISCONN);
    // With no peer given and none bound, a channel that is already attached is simply started, as
    // `accept` would do.
    if (!peer && !m_boundPeer)
        return channel() ? accept() : failWith(EDESTADDRREQ);

    auto way = dial(peer ? *peer : *m_boundPeer);
    if (!way)
        return -1;
    // On a loop only an outright failure counts here, so a connection still in progress passes.
    // Without a loop the call waits, at most as long as `setPatience` allows.
    if (getEventLoop() ? way->establish() == QKLChannel::Setup::Failed : way->establishBy(blockingDeadline()) != 0)
        return -1;
    // The new channel replaces the old one only now, so a failed attempt leaves the pipe as it
    // was.
    setChannel(std::move(way));
    return getEventLoop() ? m_driver->start() : 0;
}

std::unique_ptr<QKLChannel> QKLEventLoopPipePrototype::dial(const QKLConnectivityInfo&)
{
    failWith(ENOTSUP, formatText("A pipe of the kind %s cannot connect", getPipeType()));
    return nullptr;
}

void QKLEventLoopPipePrototype::detach()
{
    if (m_driver->isShut())
        return;  // it has no handles, and may still have its close to report
    // Kept until the end of the scope, so that whatever it holds outlives the call to the base
    // class.
    const auto held = m_driver->retire();
    QKLBufferedPipePrototype::detach();
}

void QKLEventLoopPipePrototype::stopReading()
{
    m_driver->setReading(false);
}

void QKLEventLoopPipePrototype::startReading()
{
    m_driver->setReading(true);
}

void QKLEventLoopPipePrototype::setPacketLimit(std::size_t limit, Oversize oversize)
{
    m_driver->setLimit(limit, oversize);
}

int QKLEventLoopPipePrototype::startRawRead(const Ref<QKLTaskHandlerPrototype>& handler)
{
    return m_driver->startRawRead(handler);
}

int QKLEventLoopPipePrototype::startRawWrite(const Ref<QKLTaskHandlerPrototype>& handler, std::string bytes)
{
    // Checked before anything is queued: after -1 the handler has not been passed on and will hear
    // nothing.
    if (!m_driver->canWrite())
        return failWith(EPIPE);
    m_driver->writeRaw(bytes, handler);
    return 0;
}

void QKLEventLoopPipePrototype::holdPackets(bool hold)
{
    m_driver->holdPackets(hold);
}

void QKLEventLoopPipePrototype::endOutput()
{
    m_driver->endOutput();
}

int QKLEventLoopPipePrototype::post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler, std::string* id)
{
    // The holder has the message until `release` passes it on, so the early return below does not
    // leave it without an owner.
    QKLMessageHolder held(message);
    m_driver->expect(*held);
    if (!m_driver->canWrite())
        return failWith(EPIPE);
    return QKLPipePrototype::post(held.release(), handler, id);
}

void QKLEventLoopPipePrototype::notifyWriteReady()
{
    m_driver->collectPosted();
}

void QKLEventLoopPipePrototype::writeComplete() {}

void QKLEventLoopPipePrototype::outputRelieved() {}

int QKLEventLoopPipePrototype::readMessage(QKLMessage*& message)
{
    m_driver->catchUp();
    return QKLBufferedPipePrototype::readMessage(message);
}

int QKLEventLoopPipePrototype::waitData()
{
    QKLMessage* message = nullptr;
    // Takes exactly one message and dispatches it on the caller's stack.
    if (readMessage(message) != 0)
        return -1;
    dispatch(message);
    return 0;
}

std::int64_t QKLEventLoopPipePrototype::read(char* buffer, std::size_t size)
{
    m_driver->catchUp();
    return QKLBufferedPipePrototype::read(buffer, size);
}

int QKLEventLoopPipePrototype::writeMessage(QKLMessage* message)
{
    // Such messages join the posted ones. When the output cannot be written, the same path ends in
    // EPIPE. The qualified call bypasses an override of `post` in a derived class.
    if (m_driver->holdsPackets() || !m_driver->canWrite())
        return QKLEventLoopPipePrototype::post(message);
    return QKLBufferedPipePrototype::writeMessage(message);
}

int QKLEventLoopPipePrototype::pushOutput()
{
    // A call that may block is completed by the base class. Otherwise the driver pushes, and 0
    // then says only that the output is still open, not that it is empty.
    if (m_driver->mayBlock()) {
        m_driver->scheduleFlush();
        return QKLBufferedPipePrototype::pushOutput();
    }
    m_driver->push();
    return m_driver->canWrite() ? 0 : failWith(EPIPE);
}

bool QKLEventLoopPipePrototype::isConnected() const
{
    // Applies only to a pipe that has not joined a loop: its input has ended and nothing unread is
    // left. With one packet still unread it counts as connected. A joined pipe stays connected
    // until the driver is shut.
    const bool drained = !m_driver->hasJoined() && packetStream().hasEnded() && !packetStream().hasNews();
    return channel() && !m_driver->isShut() && !drained;
}

void QKLEventLoopPipePrototype::forceClose()
{
    m_driver->shut(0, "The pipe was closed from this side");
}

int QKLEventLoopPipePrototype::close(int code)
{
    // Declared first and so destroyed last, after the handlers have been told. Both groups of
    // tasks are taken out before the report, raw ones in front, so each handler is in the list
    // before the first is called.
    const auto held = m_driver->finish();
    auto handlers = m_driver->takeRawTasks();
    for (auto& handler : endTasks())
        handlers.push_back(std::move(handler));
    reportClosed(handlers, code);
    return 0;
}

}  // namespace QKL
