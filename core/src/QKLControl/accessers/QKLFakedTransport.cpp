#include "QKLControl/accessers/QKLFakedTransport.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLControl/accessers/QKLDefferedCall.h"

namespace QKL {

namespace {

const Ref<QKLEventLoopPrototype>& loopOf(const Ref<QKLOperatorPrototype>& served)
{
    QKL_ASSERT(served && served->getEventLoop());
    return served->getEventLoop();
}

}  // namespace

QKLFakedTransport::QKLFakedTransport(const Ref<QKLAccesserPrototype>& accesser)
    : QKLTransportBase(accesser, NO_ID), m_loop(loopOf(accesser ? accesser->getOperator() : nullptr))
{
}

QKLFakedTransport::QKLFakedTransport(const Ref<QKLOperatorPrototype>& instance)
    : QKLTransportBase(nullptr, NO_ID), m_loop(loopOf(instance))
{
    setAccesser(makeRef<QKLAccesserOncePrototype>(instance, Ref<QKLTransportBase>(this)));
}

QKLFakedTransport::~QKLFakedTransport()
{
    if (m_feed)
        m_feed->orphan();
}

void QKLFakedTransport::waitForReaders()
{
    if (!m_feed)
        m_feed = makeRef<QKLFeed>(QKLFeed::Waits::ForRequests, [this] { defer(&QKLFakedTransport::resume); });
}

void QKLFakedTransport::assertLoopThread() const
{
    QKL_ASSERT(m_loop->isLoopThread());
}

void QKLFakedTransport::defer(void (QKLFakedTransport::*member)())
{
    m_loop->addHandler(makeRef<QKLDefferedCall<QKLFakedTransport>>(this, member));
}

void QKLFakedTransport::linkTo(const Ref<QKLFakedTransport>& other)
{
    assertLoopThread();
    QKL_ASSERT(other && other != this);
    other->m_peer = this;
    other->m_closed = false;
    m_peer = other;
    m_closed = false;
}

int QKLFakedTransport::readMessage(QKLMessage*&)
{
    QKL_ABORT("an operator on its owner's thread cannot wait for a message");
}

bool QKLFakedTransport::mayRefuse(const QKLMessage& message) const
{
    return m_closed || (m_queue.size() >= QUEUE_LIMIT && hasFlag(message, Flag::WantsReply));
}

bool QKLFakedTransport::send(QKLMessage* message, int)
{
    QKLMessageHolder held(message);
    assertLoopThread();
    traceSend(*message);
    if (mayRefuse(*message)) {
        QKLAccesserPrototype::logDroppedMessage(operatorID(), message);
        return false;
    }
    enqueue(std::move(held));
    return true;
}

bool QKLFakedTransport::sendAside(QKLMessage* message)
{
    QKLMessageHolder held(message);
    assertLoopThread();
    traceSend(*message);
    if (m_closed) {
        QKLAccesserPrototype::logDroppedMessage(operatorID(), message);
        return false;
    }
    enqueue(std::move(held));
    return true;
}

void QKLFakedTransport::enqueue(QKLMessageHolder held)
{
    Ref<QKLFeed> feed(QKLFeed::current());
    const std::uint64_t answered = feed ? feed->answered() : 0;
    m_queue.push_back({std::move(held), std::move(feed), answered});
    if (!std::exchange(m_dispatchDue, true))
        defer(&QKLFakedTransport::dispatch);
}

void QKLFakedTransport::dispatch()
{
    assertLoopThread();
    std::vector<Queued> batch;
    while (!m_queue.empty()) {
        batch.swap(m_queue);
        for (auto& [message, feed, answered] : batch) {
            const bool waits = feed && feed->answered() == answered && feed->waitsWith(*message);
            const QKLFeed::Scope feeding(waits ? feed.get() : m_feed.get());
            if (const auto peer = m_peer)
                peer->deliver(message.release());
            else
                reportUndelivered(std::move(message));
        }
        batch.clear();
    }

    // The next burst reuses the storage, unless that is more than an idle client should hold on to.
    if (batch.capacity() <= QUEUE_LIMIT)
        batch.swap(m_queue);
    m_dispatchDue = false;
    reportReady();
}

bool QKLFakedTransport::getBusy() const
{
    assertLoopThread();
    return m_queue.size() >= QUEUE_LIMIT || (m_feed && m_feed->isHeld());
}

void QKLFakedTransport::resume()
{
    assertLoopThread();
    reportReady();
}

void QKLFakedTransport::startReading()
{
    assertLoopThread();
}

void QKLFakedTransport::stopReading()
{
    assertLoopThread();
}

bool QKLFakedTransport::isConnected() const
{
    assertLoopThread();
    return m_peer != nullptr;
}

void QKLFakedTransport::forceClose()
{
    assertLoopThread();
    m_closed = true;
    if (const auto peer = std::move(m_peer)) {
        const Ref<QKLFakedTransport> self(this);
        defer(&QKLFakedTransport::close);
        peer->forceClose();
    }
}

void QKLFakedTransport::close()
{
    assertLoopThread();
    QKL_LOG(Info, "Close transport %d with error: %s", id(), getErrorMessage());
    m_loop->delHandler(this);
    reportDisconnect();
}

}  // namespace QKL
