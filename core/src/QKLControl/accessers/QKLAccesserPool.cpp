// The instances of a pool: how they are started, shared, timed and ended.
#include "QKLControl/accessers/QKLAccesserPool.h"

#include "QKLCommon/QKLLog.h"
#include "QKLRequest/QKLRequestContext.h"

#include <algorithm>
#include <cerrno>

namespace QKL {

namespace {

constexpr int RETRY_SECONDS = 1;

}  // namespace

QKLAccesserPoolPrototype::QKLAccesserPoolPrototype(const Ref<QKLOperatorPrototype>& owner,
                                                   const Ref<QKLOpFactory>& factory, int normalLimit, int urgentLimit,
                                                   int heavyLimit)
    : QKLAccesserPrototype(owner, factory), m_limits(normalLimit, urgentLimit, heavyLimit)
{
}

QKLAccesserPoolPrototype::~QKLAccesserPoolPrototype()
{
    if (m_retry && eventLoop())
        eventLoop()->delHandler(m_retry);
    discard(std::move(m_busy));
    discard(std::move(m_free));
}

/// Kills instances that the pool has already struck off its lists, and does not wait to hear from them.
void QKLAccesserPoolPrototype::discard(std::vector<Transport> instances)
{
    for (const Transport& transport : instances) {
        transport->terminate();
        transport->disconnect();
    }
}

QKLAccesserPoolPrototype::trContext& QKLAccesserPoolPrototype::addTrContext(const Transport& transport)
{
    transport->setContext(std::make_shared<trContext>());
    return static_cast<trContext&>(*transport->getContext());
}

bool QKLAccesserPoolPrototype::init()
{
    return reconfigure() == 0;
}

int QKLAccesserPoolPrototype::reconfigure()
{
    QKL_LOG(Debug, "Reconfigure accesser %s", getID());
    if (!m_operator->getConfigurationMessage() || !m_factory || m_terminated)
        return 0;

    discard(std::exchange(m_free, {}));
    ++m_generation;
    if (const auto section = settings("default_pool")) {
        setQueueLimit(section->intValue(Tag::QueueLimit).value_or(getQueueLimit()));
        m_limits.read(*section);
    }
    m_limits.reset();
    unqueue();
    return 0;
}

int QKLAccesserPoolPrototype::getTimeoutLimit(QKLMessage* request)
{
    return m_limits.timeoutLimit(classOf(request->priority()));
}

int QKLAccesserPoolPrototype::recalculatePriority(int priority, int timeout)
{
    return m_limits.priorityFor(priority, timeout);
}

QKLAccesserPrototype::Transport QKLAccesserPoolPrototype::getFreeTransport()
{
    Transport transport;
    while (!transport) {
        if (m_terminated || m_queue.empty() || !hasRoomFor(classOf(m_queue.front().message->priority())))
            return nullptr;
        bool hopeless = false;
        transport = takeInstance(hopeless);
        if (!transport && !hopeless)
            return nullptr;
        // Any other would wait for ever, and the next one that needs an instance will try again.
        if (!transport)
            answerUnstartable(m_queue.take(m_queue.front().place).message);
    }

    const QKLMessage& request = *m_queue.front().message;
    const PriorityClass wanted = classOf(request.priority());

    m_busy.push_back(transport);
    m_heavy += wanted == PriorityClass::Heavy;

    trContext& instance = getTrContext(transport);
    instance.running = true;
    instance.requestID = request.id();
    instance.requester = request.origin();
    instance.priorityClass = wanted;
    instance.timeout = request.timeout() != 0 ? request.timeout() : m_limits.timeout();
    // The time counts again from when the request is written; this is for an instance that never reads it.
    restartTimer(transport);
    return transport;
}

bool QKLAccesserPoolPrototype::mustWait(bool warn) const
{
    if (m_terminated || m_queue.empty() || classOf(m_queue.front().message->priority()) != PriorityClass::Normal ||
        !hasNormalsAtLimit())
        return false;
    if (warn)
        logNormalsExceeded();
    return true;
}

void QKLAccesserPoolPrototype::logNormalsExceeded() const
{
    QKL_LOG(Warning, "%s: Transports exceeded: %u of %u", getID(), m_busy.size(), m_limits.normal());
}

bool QKLAccesserPoolPrototype::hasRoomFor(PriorityClass wanted)
{
    if (wanted == PriorityClass::Urgent && total() >= m_limits.urgent() && idleForFront() == m_free.rend()) {
        QKL_LOG(Warning, "[%s] %s: Urgent transports exceeded : %u of %u", QKL_FUNCTION, getID(), total(),
                static_cast<std::uint32_t>(m_limits.urgent()));
        return false;
    }
    if (wanted == PriorityClass::Normal && hasNormalsAtLimit()) {
        logNormalsExceeded();
        return false;
    }
    return wanted != PriorityClass::Heavy || m_heavy < m_limits.heavy() || hasRoomForHeavy();
}

/// Counts afresh before a heavy request is made to wait, since that wait can be a matter of hours.
bool QKLAccesserPoolPrototype::hasRoomForHeavy()
{
    const auto counted = static_cast<std::uint32_t>(std::ranges::count_if(m_busy, [](const Transport& transport) {
        return getTrContext(transport).priorityClass == PriorityClass::Heavy;
    }));
    if (counted == m_heavy) {
        QKL_LOG(Warning, "[%s] %s: Heavy transports exceeded: %u of %u", QKL_FUNCTION, getID(), m_heavy,
                m_limits.heavy());
        return false;
    }

    QKL_LOG(Debug, "[%s] %s: Heavy count is desynchronized: counted %d real %d", QKL_FUNCTION, getID(), m_heavy,
            counted);
    m_heavy = counted;
    return true;
}

/// The one that worked last is the likeliest to be awake, with its memory in the cache. One that has not yet read what
/// it was sent before, as a child may not have, would refuse the request.
std::vector<QKLAccesserPrototype::Transport>::reverse_iterator QKLAccesserPoolPrototype::idleForFront()
{
    const QKLMessage& request = *m_queue.front().message;
    return std::find_if(m_free.rbegin(), m_free.rend(),
                        [&](const Transport& transport) { return !transport->refuses(request); });
}

QKLAccesserPrototype::Transport QKLAccesserPoolPrototype::takeInstance(bool& hopeless)
{
    const auto idle = idleForFront();
    if (idle == m_free.rend()) {
        errno = 0;  // what an earlier call left there is no reason why this start fails
        const Transport started = opStart();
        const int error = errno;
        if (started)
            getTrContext(started).generation = m_generation;
        else if (isShortage(error))
            retryLater();
        else
            hopeless = true;
        return started;
    }

    Transport taken = *idle;
    m_free.erase(std::next(idle).base());
    return taken;
}

/// The request stays queued, and in a pool without instances nothing else might ever come back to it.
void QKLAccesserPoolPrototype::retryLater()
{
    if (!m_retry) {
        m_retry = makeRef<QKLTimeoutHandlerTranslator<std::nullptr_t>>([this](std::int64_t) { unqueue(); }, nullptr);
        m_retry->set(RETRY_SECONDS, 0);
    }
    eventLoop()->addHandler(m_retry);
}

void QKLAccesserPoolPrototype::releaseSlot(const Transport& transport)
{
    // It is there once at most. The others keep their order, which is the order in which `terminate` kills them.
    const auto busy = std::ranges::find(m_busy, transport);
    if (busy == m_busy.end())
        return;
    m_busy.erase(busy);
    m_heavy -= getTrContext(transport).priorityClass == PriorityClass::Heavy;
}

void QKLAccesserPoolPrototype::freeTransport(const Transport& transport)
{
    trContext& instance = getTrContext(transport);
    instance.running = false;  // which stops its timer
    if (total() > m_limits.kept() || instance.generation != m_generation)
        return transport->terminate();

    releaseSlot(transport);
    m_free.push_back(transport);
}

/// Gives a working instance its full time again. An idle one is never timed.
///
/// Moving a timer in its queue for every request costs more than letting it fire early now and then. So it is moved
/// only to fire sooner; when it fires too soon, `isOverdue` finds the deadline later and waits on. For the same reason
/// an instance that becomes idle keeps its timer, which then finds nothing to do.
void QKLAccesserPoolPrototype::restartTimer(const Transport& transport)
{
    trContext& instance = getTrContext(transport);
    if (!instance.running || instance.timeout == 0)
        return eventLoop()->delHandler(transport);

    instance.deadline = QKLClock::now() + std::chrono::seconds(instance.timeout);
    if (transport->isArmed() && instance.alarm <= instance.deadline)
        return;
    instance.alarm = instance.deadline;
    transport->set(instance.timeout, 0);
    eventLoop()->addHandler(transport);
}

bool QKLAccesserPoolPrototype::isOverdue(const Transport& transport)
{
    trContext& instance = getTrContext(transport);
    if (!instance.running || instance.timeout == 0)
        return false;

    const QKLClock::TimePoint now = QKLClock::now();
    if (now >= instance.deadline)
        return true;
    instance.alarm = instance.deadline;
    eventLoop()->addHandler(transport, instance.deadline - now);
    return false;
}

void QKLAccesserPoolPrototype::transportReady(const Transport& transport)
{
    restartTimer(transport);
    // A write that has ended frees no instance, and a request that waits for one has been told so already.
    if (!mustWait(false))
        QKLAccesserPrototype::transportReady(transport);
}

void QKLAccesserPoolPrototype::handleTimeout(const Transport& transport)
{
    if (!isOverdue(transport))
        return;
    QKLAccesserPrototype::handleTimeout(transport);
    m_limits.scheduleTimeout(getTrContext(transport).priorityClass);
}

int QKLAccesserPoolPrototype::terminate(QKLMessage* cancelMessage, const Transport& transport)
{
    if (cancelMessage) {
        if (transport)
            killInstance(*cancelMessage, transport);
        return 0;
    }

    QKL_LOG(Debug, "[QKLAccesserPoolPrototype::terminate] Terminate accesser %s", getID());
    m_terminated = true;
    for (const auto* instances : {&m_free, &m_busy}) {
        for (const Transport& instance : *instances)
            instance->terminate();
    }
    if (total() == 0)
        reportEnd();
    return 0;
}

void QKLAccesserPoolPrototype::killInstance(const QKLMessage& cancelMessage, const Transport& transport)
{
    if (transport->isTerminated())
        return;

    QKL_LOG(Debug, "[QKLAccesserPoolPrototype::terminate] Terminate accesser %s pid: %d", getID(), transport->id());
    if (const auto task = cancelMessage.root().value("/data/system/cancel/message_id"))
        QKLRequestContextLocalPrototype::cancelTask(std::string(*task));
    else
        QKL_LOG(Error, "[%s] Invalid cancel packet", QKL_FUNCTION);
    transport->setTerminated();
    transport->terminate();
}

void QKLAccesserPoolPrototype::disconnect(const Transport& transport)
{
    QKL_LOG(Debug, "[%s] Disconnect in %s, pid: %d, total: %u, free: %zu", QKL_FUNCTION, getID(), idOf(transport),
            total(), m_free.size());
    if (!transport)
        return;

    const Ref<QKLAccesserPrototype> self(this);
    std::erase(m_free, transport);
    releaseSlot(transport);
    transport->disconnect();
    if (m_terminated) {
        takeRemembered(transport);
        if (total() == 0)
            reportEnd();
        return;
    }

    announceLoss(transport);
    disconnectMessages(transport, RequestEvent::None);
    unqueue();
}

int QKLAccesserPoolPrototype::getState(QKLMessageIterator* at)
{
    int complexInstances = 0;
    std::int64_t complexRequests = 0;
    for (const Transport& transport : m_busy) {
        const auto& complex = getTrContext(transport).complex;
        complexInstances += !complex.empty();
        complexRequests += std::ssize(complex);
    }

    QKLMessageIterator state = addState(*at);
    state.setInt(complexInstances, "remote_processing_transport_size");
    state.setInt(complexRequests, "remote_processing_message_size");
    state.setInt(static_cast<std::int64_t>(total()), "pool_total");
    state.setInt(std::ssize(m_free), "pool_free");
    state.setInt(std::ssize(m_busy), "pool_busy");
    state.setInt(m_heavy, "pool_heavy");
    m_limits.describe(state);
    outputPerformanceData(state);
    return 0;
}

}  // namespace QKL
