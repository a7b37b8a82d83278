// The life of a link: its start, the greeting and the login, its timer, and its end.
#include "QKLControl/links/QKLAccesserRemote.h"

#include "QKLConnection/QKLTimeoutHandler.h"
#include "QKLControl/accessers/QKLDisconnectBroadcaster.h"
#include "QKLControl/accessers/QKLWayBack.h"
#include "QKLControl/connections/QKLMasterOutOperatorConnection.h"
#include "QKLControl/links/QKLRemoteTransport.h"
#include "QKLCore/QKLGUID.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>
#include <functional>

namespace QKL {
namespace {

constexpr std::string_view GREETING_TARGET = "agent";

void closeTransport(const Ref<QKLTransportBase>& transport, QKLEventLoopPrototype& loop)
{
    transport->forceClose();
    loop.delHandler(transport);
    transport->disconnect();
}

}  // namespace

QKLAccesserRemotePrototype::QKLAccesserRemotePrototype(const Ref<QKLOperatorPrototype>& owner, QKLRemoteEnvConnPtr link,
                                                       std::string id, const QKLMessage* request)
    : QKLAccesserSinglePrototype(owner, Ref<QKLOpFactory>(link->getFactory())),
      m_id(std::move(id)),
      m_link(std::move(link))
{
    if (request) {
        m_requestSource = request->origin();
        m_requestIndex = request->root().value("src/index").value_or("");
    }
}

int QKLAccesserRemotePrototype::reconfigure()
{
    if (!m_operator->getConfigurationMessage())
        return 0;
    m_localEID = m_operator->getEID().toString();

    const auto section = configurationSection(m_operator->getConfigurationMessage(), m_operator->getID());
    auto own = section ? section->child(m_id) : std::nullopt;
    if (section && !own)
        own = section->child(Tag::DefaultRemote);
    if (!own)
        return 0;

    const auto read = [&](Tag key, int& setting) { setting = own->intValue(key).value_or(setting); };
    setQueueLimit(own->intValue(Tag::QueueLimit).value_or(getQueueLimit()));
    read(Tag::Timeout, m_limit);
    if (getLinkType() == LinkType::Child) {
        read(Tag::ChildConnectTimeout, m_interval);
        read(Tag::ChildIdleTimeout, m_limit);
    } else {
        read(Tag::ConnectTimeout, m_interval);
    }
    if (getLinkType() == LinkType::Master)
        m_masterExtra = own->intValue(Tag::MasterConnectExtra).value_or(0);
    return 0;
}

bool QKLAccesserRemotePrototype::init()
{
    m_received = false;
    if (!QKLAccesserSinglePrototype::init())
        return false;
    if (getLinkType() == LinkType::Agent)
        m_transport->setConfirmed();
    m_startedAt = QKLClock::now();
    m_nextDue = QKLClock::TimePoint::max();
    m_late.clear();
    m_ownRequests.clear();
    m_farConnections.clear();  // a far side that has started anew has none of them
    awaitFarSide(std::int64_t{m_interval} + m_masterExtra);
    return true;
}

QKLAccesserPrototype::Transport QKLAccesserRemotePrototype::opStart()
{
    if (m_link->createPipe() != 0) {
        QKL_LOG(Error, "[%s] %s: Invalid pipe", QKL_FUNCTION, m_id);
        return nullptr;
    }
    m_transport = QKLAccesserSinglePrototype::opStart();
    if (!m_transport)
        return nullptr;

    // The login has the queue to itself. Nothing may overtake it, and it must not linger there for a later start.
    QKLRequestQueue waiting = std::exchange(m_queue, {});
    m_link->postInit(this);
    m_queue = std::move(waiting);
    return m_transport;
}

QKLAccesserPrototype::Transport QKLAccesserRemotePrototype::createTransport(const QKLHandlePtr& read,
                                                                            const QKLHandlePtr& write, int id)
{
    return openTransport(makeRef<QKLRemoteTransportPrototype>(nullptr, id), read, write);
}

void QKLAccesserRemotePrototype::awaitFarSide(std::int64_t seconds)
{
    m_silentUntil = QKLClock::now() + std::chrono::seconds(seconds);
    armTimer();
}

void QKLAccesserRemotePrototype::armTimer()
{
    const auto left = std::max(std::min(m_silentUntil, m_nextDue) - QKLClock::now(), QKLClock::Duration::zero());
    m_transport->set(std::chrono::ceil<std::chrono::seconds>(left).count(), 0);
    eventLoop()->addHandler(m_transport);
}

namespace {

/// How long the far side has for a request, counted from its arrival here; none for one without a timeout of its own,
/// or with one that the millisecond clock cannot count.
std::optional<std::int64_t> patienceOf(const QKLMessage& request, int grace)
{
    constexpr std::int64_t MAX_MILLISECONDS = std::numeric_limits<std::int32_t>::max();
    const std::int64_t milliseconds = (std::int64_t{request.timeout()} + grace) * 1000;
    if (request.timeout() <= 0 || milliseconds > MAX_MILLISECONDS)
        return std::nullopt;
    return milliseconds;
}

}  // namespace

bool QKLAccesserRemotePrototype::send(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    if (!message || !m_transport)
        return false;
    if (isPeerStartup(*message) && (!m_transport->isConnected() || isOlderThanFarSide())) {
        QKL_LOG(Info, "[%s] %s: The far side has started anew", QKL_FUNCTION, m_id);
        return restart();
    }

    patchOutgoingMessage(*message);
    // One that has left the queue otherwise than by being dispatched may have had this address.
    m_waiting.erase(message);
    // It is dispatched now or later, and its time counts from now.
    if (const auto patience = patienceOf(*message, TIMEOUT_GRACE_SECONDS);
        patience && hasFlag(*message, Flag::WantsReply)) {
        m_waiting.emplace(message, timeGetTime());
        if (const auto due = QKLClock::now() + std::chrono::milliseconds(*patience); due < m_nextDue) {
            m_nextDue = due;
            armTimer();
        }
    }
    return QKLAccesserSinglePrototype::send(held.release(), write);
}

void QKLAccesserRemotePrototype::rememberMessage(QKLMessage* message, const Transport& transport)
{
    const auto waited = m_waiting.find(message);
    if (waited == m_waiting.end())
        return QKLAccesserSinglePrototype::rememberMessage(message, transport);

    const std::uint32_t arrived = waited->second;
    m_waiting.erase(waited);
    const std::size_t before = m_remembered.size();
    QKLAccesserSinglePrototype::rememberMessage(message, transport);
    if (m_remembered.size() > before)
        m_remembered.back().start = arrived;
}

void QKLAccesserRemotePrototype::expireRequests()
{
    const Ref<QKLAccesserPrototype> self(this);
    const auto now = QKLClock::now();
    m_nextDue = QKLClock::TimePoint::max();

    auto running = takeExpiredRunning(now);
    const auto waiting = takeExpiredWaiting(now);
    for (auto& request : running) {
        QKL_LOG(Warning, "[%s] %s: No answer to %s in its time", QKL_FUNCTION, m_id, request->id());
        m_operator->notify(request.get(), RequestEvent::TimedOut, m_id);
        request->root().removeChild(Tag::Data);
        m_late.push_back({copyOf(*request)});  // which leaves behind the room that the data took
    }
    for (const auto& request : waiting) {
        QKL_LOG(Warning, "[%s] %s: %s has waited here beyond its time", QKL_FUNCTION, m_id, request->id());
        m_operator->notify(request.get(), RequestEvent::TimedOut, m_id);
    }
}

std::optional<std::int64_t> QKLAccesserRemotePrototype::timeLeft(const QKLMessage& request, std::uint32_t since,
                                                                 QKLClock::TimePoint now)
{
    const auto patience = patienceOf(request, TIMEOUT_GRACE_SECONDS);
    if (!patience)
        return std::nullopt;
    const std::int64_t left = *patience - std::int64_t{timeGetTime() - since};
    if (left > 0)
        m_nextDue = std::min(m_nextDue, now + std::chrono::milliseconds(left));
    return left;
}

std::vector<QKLMessageHolder> QKLAccesserRemotePrototype::takeExpiredRunning(QKLClock::TimePoint now)
{
    std::vector<QKLMessageHolder> expired;
    std::erase_if(m_remembered, [&](rememberedMessage_t& record) {
        const auto left = timeLeft(*record.message, record.start, now);
        if (!left || *left > 0)
            return false;
        expired.push_back(std::move(record.message));
        return true;
    });
    return expired;
}

/// These never went out, and no answer will come for them.
std::vector<QKLMessageHolder> QKLAccesserRemotePrototype::takeExpiredWaiting(QKLClock::TimePoint now)
{
    std::set<const QKLMessage*> queued;
    m_queue.forEach([&](const QKLMessage& request) { queued.insert(&request); });
    std::erase_if(m_waiting, [&](const auto& waiting) { return !queued.contains(waiting.first); });

    std::vector<QKLMessageHolder> expired;
    std::erase_if(m_waiting, [&](const auto& waiting) {
        const QKLMessage* request = waiting.first;
        if (const auto left = timeLeft(*request, waiting.second, now); left && *left > 0)
            return false;
        if (auto taken = m_queue.takeFirst([request](const QKLMessage& each) { return &each == request; }))
            expired.push_back(std::move(taken));
        return true;
    });
    return expired;
}

int QKLAccesserRemotePrototype::cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage,
                                       bool anySource)
{
    const Ref<QKLAccesserPrototype> self(this);
    auto way = wayBackOf(*cancelMessage);
    way.push_back(source);  // as this link has done for the requests that it holds
    const auto isMeant = [&](const QKLMessage& request) {
        return cmpMessage(&request, id, source, anySource) && (anySource || cameBy(request, way));
    };
    int result = -1;
    for (; const auto queued = m_queue.takeFirst(isMeant); result = 0)
        m_operator->notify(queued.get(), RequestEvent::Cancelled, m_id);

    const auto running = std::ranges::find_if(m_remembered, [&](const auto& each) { return isMeant(*each.message); });
    if (running == m_remembered.end() || !m_transport)
        return result;

    // The canceller has its answer from the owner, so the far side's answer to the cancel goes no further.
    auto command = bareCancel(*cancelMessage, id);
    command->setPriority(Priority::Reply);
    command->setID(generateID());
    // Its connection lets out nothing else, and the far side's answer is what ends its record here.
    addFlags(*command, Flag::WantsReply);
    // Where the far side was not shown the requester's token, it does not know the canceller's either.
    const auto token = running->message->root().child(Tag::SecurityToken);
    if (!token || getLinkType() == LinkType::Child) {
        command->root().removeChild(Tag::Session);
        command->root().removeChild(Tag::SecurityToken);
        if (token)
            command->root().appendCopy(*token);
    }
    patchOutgoingMessage(*command);
    const auto own = m_ownRequests.emplace(command->id()).first;
    if (!m_transport->sendAside(command.release()))
        m_ownRequests.erase(own);
    return 0;
}

void QKLAccesserRemotePrototype::handleIncoming(QKLMessage* message, const Transport& transport)
{
    QKLMessageHolder held(message);
    if (!message || !m_transport || transport != m_transport)
        return;
    const Ref<QKLAccesserPrototype> self(this);

    // The connection lets no request in, so this one is its own, and no sign of life from the far side.
    if (hasFlag(*message, Flag::WantsReply))
        return m_operator->handleIncoming(held.release(), self);

    m_received = true;
    awaitFarSide(m_limit);
    if (getLinkType() != LinkType::Master && message->destination() == GREETING_TARGET) {
        if (processGreeting(*message) != 0)
            return closeLink();
        m_transport->setConfirmed();
        return unqueue();
    }

    if (const auto passed = m_ownRequests.find(message->id());
        passed != m_ownRequests.end() && isFinalAnswer(*message)) {
        m_ownRequests.erase(passed);
        return;
    }
    const auto login = m_link->checkLoginReply(*message);
    if (login == QKLRemoteEnvConn::LoginReply::Refused)
        return closeLink();
    if (patchIncomingMessage(*message) && login == QKLRemoteEnvConn::LoginReply::Unrelated)
        m_operator->handleIncoming(held.release(), self);
}

int QKLAccesserRemotePrototype::processGreeting(const QKLMessage& greeting) const
{
    const auto eid = greeting.root().get<QKLEID>("data/eid");
    if (!eid) {
        QKL_LOG(Error, "[%s] invalid greeting message.", QKL_FUNCTION);
        return -1;
    }

    const auto* toSlave = dynamic_cast<const QKLMasterOutFactory*>(m_factory.get());
    if (toSlave && toSlave->getTargetEID() != *eid) {
        QKL_LOG(Error, "[%s] remote eid '%s' differs from expected '%s'. configuration is broken.", QKL_FUNCTION, *eid,
                toSlave->getTargetEID());
        return -1;
    }
    return 0;
}

/// A connection that still looks open may lead to nobody, since the far side has started anew behind it. But one that
/// was made while the far side's news of its start travelled here may well be to the agent that has started.
bool QKLAccesserRemotePrototype::isOlderThanFarSide() const
{
    return m_received &&
           QKLClock::now() - m_startedAt >= std::chrono::seconds(std::int64_t{m_interval} + m_masterExtra);
}

bool QKLAccesserRemotePrototype::isPeerStartup(const QKLMessage& message) const
{
    return !hasFlag(message, Flag::WantsReply) && message.hasTarget(QKLStartupEvent::subscriptionName) &&
           message.root().value("src/host") == m_id;
}

/// The far side has just said that it is up, so what waits for it gets a fresh connection. False: the link has ended.
bool QKLAccesserRemotePrototype::restart()
{
    const Ref<QKLAccesserPrototype> self(this);
    const Transport old = std::move(m_transport);
    closeTransport(old, *eventLoop());
    disconnectMessages(old, RequestEvent::LinkClosed);

    if (m_terminated || !init()) {
        m_transport = old;
        closeLink();
        return false;
    }
    m_transport->setConfirmed();
    unqueue();
    return true;
}

void QKLAccesserRemotePrototype::handleTimeout(const Transport& transport)
{
    if (!m_transport || transport != m_transport)
        return;
    if (QKLClock::now() < m_silentUntil) {
        expireRequests();
        if (m_transport)
            armTimer();
        return;
    }

    if (!transport->isConnected() && m_queue.takeFirst([this](const auto& queued) { return isPeerStartup(queued); })) {
        restart();
        return;
    }
    QKL_LOG(Info, "[%s] %s: The far side has been silent for too long", QKL_FUNCTION, m_id);
    closeLink();
}

int QKLAccesserRemotePrototype::terminate(QKLMessage* cancelMessage, const Transport& transport)
{
    if (cancelMessage)
        return QKLAccesserSinglePrototype::terminate(cancelMessage, transport);
    m_terminated = true;
    closeLink();
    return 0;
}

/// What is sent into the link meanwhile, such as the cancels of what its owner has left running, still goes out: the
/// transport hands it to the connection on the next pass, and closing the pipe writes what it holds.
void QKLAccesserRemotePrototype::closeSoon()
{
    using Timer = QKLTimeoutHandlerTranslator<Ref<QKLAccesserRemotePrototype>>;
    const Ref<QKLAccesserRemotePrototype> self(this);
    const auto onLaterPass = [self](std::function<void()> task) {
        self->eventLoop()->addHandler(makeRef<Timer>([task = std::move(task)](std::int64_t) { task(); }, self));
    };
    onLaterPass([self, onLaterPass] { onLaterPass([self] { self->terminate(nullptr, nullptr); }); });
}

void QKLAccesserRemotePrototype::closeLink()
{
    disconnect(m_transport);
}

void QKLAccesserRemotePrototype::disconnect(const Transport& transport)
{
    if (!m_transport || transport != m_transport)
        return;
    QKL_LOG(Info, "[QKLAccesserRemotePrototype::disconnect] Disconnect %s", m_id);

    const Ref<QKLAccesserPrototype> self(this);
    const Transport lost = std::move(m_transport);
    closeTransport(lost, *eventLoop());
    announceEnd();
    while (const auto queued = firstMessage())
        rememberMessage(queued.get(), lost);
    disconnectMessages(lost, RequestEvent::LinkClosed);
    reportEnd();
}

/// The notice that everybody gets does not reach the instances of a pool.
void QKLAccesserRemotePrototype::announceEnd()
{
    auto* director = dynamic_cast<QKLDisconnectBroadcaster*>(m_operator.get());
    if (director && !m_requestIndex.empty())
        director->broadcastDisconnect(nullptr, m_id, {}, m_requestSource, m_requestIndex, {});
}

}  // namespace QKL
