#include "QKLControl/accessers/QKLAccesserSingle.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLControl/accessers/QKLDisconnectBroadcaster.h"
#include "QKLCore/QKLGUID.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>
#include <cerrno>

namespace QKL {

namespace {

/// For what is still written into a message between the queue and the pipe.
constexpr std::size_t ROOM_FOR_STAMPS = 4 << 10;

/// What the instance hears of a request of its own, which names it as the requester. Copies for subscribers name
/// what they subscribed to.
bool isAnswerFor(const QKLMessage& message, std::string_view instance)
{
    return !hasFlag(message, Flag::WantsReply | Flag::Event) && message.destination() == instance;
}

/// A request that the instance makes, rather than one that it posts again for its requester.
bool isRequestOf(const QKLMessage& message, std::string_view instance)
{
    return hasFlag(message, Flag::WantsReply) && message.origin() == instance && !message.id().empty();
}

}  // namespace

QKLAccesserSinglePrototype::QKLAccesserSinglePrototype(const Ref<QKLOperatorPrototype>& owner,
                                                       const Transport& transport)
    : QKLAccesserPrototype(owner), m_transport(transport)
{
}

QKLAccesserSinglePrototype::QKLAccesserSinglePrototype(const Ref<QKLOperatorPrototype>& owner,
                                                       const Ref<QKLOpFactory>& factory)
    : QKLAccesserPrototype(owner, factory)
{
}

QKLAccesserSinglePrototype::QKLAccesserSinglePrototype(const QKLHandlePtr& read, const QKLHandlePtr& write,
                                                       const Ref<QKLOperatorPrototype>& owner)
    : QKLAccesserPrototype(owner),
      m_transport(QKLAccesserPrototype::createTransport(read, write, QKLTransportBase::NO_ID))
{
}

QKLAccesserSinglePrototype::~QKLAccesserSinglePrototype()
{
    if (m_transport) {
        m_transport->terminate();
        m_transport->disconnect();
    }
}

bool QKLAccesserSinglePrototype::send(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    if (message->binarySize() + ROOM_FOR_STAMPS <= MAX_PACKET_SIZE) {
        const Ref<QKLAccesserSinglePrototype> self(this);
        const bool taken =
            isAwaited(*message) ? queuePastLimit(std::move(held)) : QKLAccesserPrototype::send(held.release(), write);
        if (!m_transport)
            restart();
        return taken;
    }

    // A packet grows on its way here. The far side would close the channel on it, with everybody's requests.
    logDroppedMessage(getID(), message);
    m_operator->notify(message, RequestEvent::LimitExceeded, {});
    return true;
}

/// Anybody may name the instance, but only what it has asked for is let past the limit.
bool QKLAccesserSinglePrototype::isAwaited(const QKLMessage& message)
{
    if (m_openRequests.empty() || !isAnswerFor(message, getID()))
        return false;
    const auto open = m_openRequests.find(message.id());
    if (open == m_openRequests.end())
        return false;
    if (isFinalAnswer(message))
        m_openRequests.erase(open);
    return true;
}

void QKLAccesserSinglePrototype::rememberOwnRequest(const QKLMessage& request)
{
    if (!isRemote() && isRequestOf(request, getID()))
        m_openRequests.emplace(request.id());
}

/// An instance that is busy may have asked for more answers than its queue limit, which is there for requests, and
/// nobody would hear that one had been dropped: the request that waits for it would wait for ever.
bool QKLAccesserSinglePrototype::queuePastLimit(QKLMessageHolder message)
{
    if (m_terminated) {
        logDroppedMessage(getID(), message.get());
        return false;
    }
    m_queue.insert(std::move(message));
    unqueue();
    return true;
}

bool QKLAccesserSinglePrototype::init()
{
    reconfigure();
    m_transport = opStart();
    return m_transport != nullptr;
}

QKLAccesserPrototype::Transport QKLAccesserSinglePrototype::getFreeTransport()
{
    return m_transport && m_transport->isConnected() && !m_transport->getBusy() ? m_transport : nullptr;
}

void QKLAccesserSinglePrototype::disconnect(const Transport& transport)
{
    QKL_LOG(Debug, "[QKLAccesserSinglePrototype::disconnect] Disconnect in %s, pid: %d", getID(), idOf(transport));
    if (m_terminated)
        return endWith(transport);

    QKL_ASSERT(transport && transport == m_transport);
    const Ref<QKLAccesserSinglePrototype> self(this);
    const Transport lost = std::move(m_transport);
    lost->disconnect();
    m_passedCancels.reset();
    m_openRequests.clear();  // nobody waits for their answers any more

    // Armed before the reports, so that an owner who answers them with `terminate` disarms it again.
    restartLater();
    disconnectMessages(lost, RequestEvent::None);
    // Others may keep something for the instance, such as the connections that it has opened.
    if (auto* director = dynamic_cast<QKLDisconnectBroadcaster*>(m_operator.get()); director && !m_terminated)
        director->broadcastDisconnect(this, getID(), {}, {}, {}, {});
}

void QKLAccesserSinglePrototype::restartLater()
{
    m_restartDue = true;
    set(RECONNECT_SECONDS, 0);
    eventLoop()->addHandler(this);
}

void QKLAccesserSinglePrototype::timeoutEvent(std::int64_t, unsigned)
{
    const Ref<QKLAccesserSinglePrototype> self(this);
    eventLoop()->delHandler(self);
    m_restartDue = false;
    restart();
}

void QKLAccesserSinglePrototype::restart()
{
    if (m_transport || m_terminated || m_restartDue)
        return;

    errno = 0;  // what an earlier call left there is no reason why this start fails
    if (init())
        return unqueue();
    if (isShortage(errno))
        return restartLater();
    while (auto request = firstMessage())
        answerUnstartable(std::move(request));
}

int QKLAccesserSinglePrototype::terminate(QKLMessage* cancelMessage, const Transport& transport)
{
    if (cancelMessage) {
        // Past the queue and the records: it is no request of anybody's, and nobody is to hear what becomes of it.
        if (!m_transport)
            return 0;
        // However often it is asked, a stuck instance is to hold no more than one for each request.
        const auto command = cancelMessage->root().child("/data/system/cancel");
        PassedCancel passed{std::string(command ? command->value(Tag::MessageID).value_or("") : ""),
                            std::string(cancelMessage->origin())};
        if (!m_passedCancels)
            m_passedCancels = std::make_unique<PassedCancels>();
        else if (std::ranges::find(*m_passedCancels, passed, &PassedCancels::value_type::second) !=
                 m_passedCancels->end())
            return 0;

        QKLMessageHolder copy = copyOf(*cancelMessage);
        copy->setPriority(Priority::Reply);
        copy->setID(generateID());
        // An instance acts only on a command that it is to answer, and only its answer ends the record.
        addFlags(*copy, Flag::WantsReply);
        m_passedCancels->emplace(copy->id(), std::move(passed));
        m_transport->sendAside(copy.release());
        return 0;
    }

    QKL_LOG(Debug, "Terminate in %s, pid: %d", getID(), idOf(transport));
    m_terminated = true;
    if (m_transport)
        m_transport->terminate();
    else
        endWith(nullptr);
    return 0;
}

void QKLAccesserSinglePrototype::handleIncoming(QKLMessage* message, const Transport& transport)
{
    QKLMessageHolder held(message);
    if (m_passedCancels && isFinalAnswer(*message)) {
        if (const auto passed = m_passedCancels->find(message->id()); passed != m_passedCancels->end()) {
            m_passedCancels->erase(passed);
            if (m_passedCancels->empty())
                m_passedCancels.reset();
            return;
        }
    }
    rememberOwnRequest(*message);
    QKLAccesserPrototype::handleIncoming(held.release(), transport);
}

void QKLAccesserSinglePrototype::endWith(const Transport& transport)
{
    const Ref<QKLAccesserSinglePrototype> self(this);
    const Transport closed = transport;
    m_transport.reset();
    m_remembered.clear();
    m_passedCancels.reset();
    m_openRequests.clear();
    if (closed)
        closed->disconnect();
    m_restartDue = false;
    if (eventLoop())
        eventLoop()->delHandler(self);
    reportEnd();
}

bool QKLAccesserSinglePrototype::handleDisconnected(const QKLMessage& notice)
{
    return send(notice.clone());
}

int QKLAccesserSinglePrototype::reconfigure()
{
    return reconfigure(true);
}

int QKLAccesserSinglePrototype::reconfigure(bool sendConfiguration)
{
    QKL_LOG(Debug, "Reconfigure accesser %s", getID());
    const QKLMessage* configuration = m_operator->getConfigurationMessage();
    if (!configuration || !m_factory)
        return 0;

    if (const auto section = settings("default_single"))
        setQueueLimit(section->intValue(Tag::QueueLimit).value_or(getQueueLimit()));
    if (!sendConfiguration || !m_transport)
        return 0;

    QKLMessageHolder request = copyOf(*configuration);
    addFlags(*request, Flag::WantsReply);
    return send(request.release()) ? 0 : -1;
}

int QKLAccesserSinglePrototype::stopReading()
{
    if (m_transport)
        m_transport->stopReading();
    return 0;
}

int QKLAccesserSinglePrototype::startReading()
{
    if (m_transport)
        m_transport->startReading();
    return 0;
}

}  // namespace QKL
