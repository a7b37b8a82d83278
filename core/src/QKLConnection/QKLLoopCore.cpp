/*
 * Drives the workers of one loop from a single thread. Workers queue themselves on intrusive
 * lists, one for readiness and one for unflushed output, and each turn runs through `take`, which
 * keeps the owner alive. A worker must `join` before it can be scheduled; from then until `leave`
 * the loop holds a reference to its owner. Other threads come in through `invoke` and `stop`,
 * which wake the poller.
 */
#include "QKLConnection/QKLLoopCore.h"

namespace QKL {
namespace {

/// A finished write often releases the next one. So many in a row go out without a look at the descriptors.
constexpr int MAX_FLUSH_ROUNDS = 4;

}  // namespace

void QKLLoopCore::run()
{
    m_thread = std::this_thread::get_id();
    // Reading the flag also resets it, so a `stop` that comes before `run` ends it without a pass,
    // and the loop can run again later.
    while (!m_stopping.exchange(false))
        runPass(std::nullopt);
}

void QKLLoopCore::runPass(std::optional<std::chrono::milliseconds> patience)
{
    m_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_poller.wait(timeToSleep(patience));

    // The tasks run without the mutex, so one may call `invoke`; what it adds waits for the next
    // pass.
    for (const auto& task : takeTasks())
        task();
    m_timers.fireDue();
    serveReady();
    for (int round = 0; round < MAX_FLUSH_ROUNDS && !m_unflushed.empty(); ++round)
        visit(m_unflushed, &QKLLoopWorker::flush);
}

// Null means no limit. With a timer due in 2.3 ms and a patience of 10 ms it answers 3 ms: rounded
// down, the loop would wake too early and spin until the timer is due.
std::optional<std::chrono::milliseconds>
QKLLoopCore::timeToSleep(std::optional<std::chrono::milliseconds> patience) const
{
    if (!m_ready.empty() || !m_unflushed.empty())
        return std::chrono::milliseconds::zero();
    const auto next = m_timers.timeToNext();
    if (!next)
        return patience;
    const auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(*next);
    return std::min(untilNext, patience.value_or(untilNext));
}

/// Gives each ready worker one turn. After each, the pipes from other threads that have news are served at once: the
/// thread that sent it may be waiting, awake, for its next work.
void QKLLoopCore::serveReady()
{
    Workers<&QKLLoopWorker::m_readiness> due;
    due.swap(m_ready);
    while (!due.empty()) {
        QKLLoopWorker& worker = due.front();
        due.pop_front();
        take(worker, &QKLLoopWorker::serve);

        // Say A and B are due, and A lists itself again while C has news. Then A is put by in
        // `later`, C is served before B, and A returns to `m_ready` for the next pass.
        Workers<&QKLLoopWorker::m_readiness> later;  // listed themselves for the next pass
        later.swap(m_ready);
        m_poller.lookAtThreadEnds();
        Workers<&QKLLoopWorker::m_readiness> noticed;
        noticed.swap(m_ready);
        m_ready.swap(later);
        visit(noticed, &QKLLoopWorker::serve);
    }
}

/// Gives each listed worker one turn. One that lists itself again waits for the next visit.
template <class List>
void QKLLoopCore::visit(List& workers, void (QKLLoopWorker::*turn)())
{
    List due;
    due.swap(workers);
    while (!due.empty()) {
        QKLLoopWorker& worker = due.front();
        due.pop_front();
        take(worker, turn);
    }
}

void QKLLoopCore::take(QKLLoopWorker& worker, void (QKLLoopWorker::*turn)())
{
    // The worker may leave during its turn and drop the loop's reference; this one keeps it alive
    // until the timers have fired too.
    const Ref<QKLRefCounter> owner = worker.m_heldOwner;
    (worker.*turn)();
    m_timers.fireImmediate();
}

void QKLLoopCore::clear()
{
    m_thread = std::this_thread::get_id();
    {
        const std::lock_guard lock(m_mutex);
        m_cleared = true;
    }
    // Ends only because `abandon` makes each worker leave. `m_cleared` is set first, so none can
    // join again meanwhile.
    while (!m_members.empty()) {
        const Ref<QKLRefCounter> owner = m_members.front().m_heldOwner;
        m_members.front().abandon();
    }
    m_timers.clear();
    takeTasks();
}

void QKLLoopCore::arm(const Ref<QKLTimeoutHandlerPrototype>& timer)
{
    if (!m_cleared)
        m_timers.arm(timer);
}

void QKLLoopCore::arm(const Ref<QKLTimeoutHandlerPrototype>& timer, QKLClock::Duration delay)
{
    if (!m_cleared)
        m_timers.arm(timer, delay);
}

void QKLLoopCore::stop()
{
    m_stopping = true;
    m_poller.wake();
}

void QKLLoopCore::invoke(std::function<void()> task)
{
    if (const std::lock_guard lock(m_mutex); !m_cleared)
        m_tasks.push_back(std::move(task));
    m_poller.wake();
}

QKLLoopCore::Tasks QKLLoopCore::takeTasks()
{
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_tasks, {});
}

QKLPoller& QKLLoopWorker::poller() const
{
    return m_loop->m_core->m_poller;
}

bool QKLLoopWorker::join()
{
    if (!m_loop || m_loop->m_core->m_cleared)
        return false;
    if (!hasJoined()) {
        m_heldOwner = &m_owner;
        m_loop->m_core->m_members.push_back(*this);
    }
    return true;
}

Ref<QKLRefCounter> QKLLoopWorker::leave()
{
    // The reminder's callback holds a bare pointer to this worker, so it must not fire after this.
    if (const auto reminder = std::exchange(m_reminder, nullptr))
        QKLTimerQueue::disarm(*reminder);
    m_membership.unlink();
    m_readiness.unlink();
    m_flushing.unlink();
    return std::move(m_heldOwner);
}

void QKLLoopWorker::schedule()
{
    if (hasJoined() && !m_readiness.is_linked())
        m_loop->m_core->m_ready.push_back(*this);
}

void QKLLoopWorker::scheduleAfter(QKLClock::Duration delay)
{
    if (!hasJoined())
        return;
    if (!m_reminder)
        m_reminder = makeRef<QKLTimeoutHandlerTranslator<QKLLoopWorker*>>([this](std::int64_t) { schedule(); }, this);
    m_loop->m_core->m_timers.arm(m_reminder, delay);
}

void QKLLoopWorker::scheduleFlush()
{
    if (hasJoined() && !m_flushing.is_linked())
        m_loop->m_core->m_unflushed.push_back(*this);
}

}  // namespace QKL
