#include "QKLConnection/QKLTimerQueue.h"

#include <algorithm>

namespace QKL {
namespace {

/// How long a chain of zero-delay timers may get before the pipes have their turn again.
constexpr int MAX_IMMEDIATE_ROUNDS = 8;

/// Over a century, and still far from overflowing a time point.
constexpr std::int64_t MAX_SECONDS = std::int64_t{1} << 32;

std::chrono::seconds toDuration(std::int64_t seconds)
{
    return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, MAX_SECONDS));
}

}  // namespace

void QKLTimerQueue::arm(const Ref<QKLTimeoutHandlerPrototype>& timer)
{
    arm(timer, toDuration(timer->m_timing.immediate ? 0 : timer->m_timing.delay));
}

void QKLTimerQueue::arm(const Ref<QKLTimeoutHandlerPrototype>& timer, QKLClock::Duration delay)
{
    Timing& timing = timer->m_timing;
    unlink(timing);
    if (!timing.armed)
        timing.armed = timer;
    timing.interval = toDuration(timing.period);
    timing.firings = 0;

    if (delay == delay.zero()) {
        timing.when.round = m_round;
        m_immediate.push_back(timing);
    } else {
        timing.when.due = QKLClock::now() + delay;
        m_delayed.insert(timing);
    }
}

void QKLTimerQueue::disarm(QKLTimeoutHandlerPrototype& timer)
{
    unlink(timer.m_timing);
    timer.m_timing.armed.reset();
}

void QKLTimerQueue::unlink(Timing& timing)
{
    timing.list_base_hook::unlink();
    timing.set_base_hook::unlink();
}

void QKLTimerQueue::clear()
{
    while (!m_immediate.empty())
        disarm(*m_immediate.front().armed);
    while (!m_delayed.empty())
        disarm(*m_delayed.begin()->armed);
}

std::optional<QKLClock::Duration> QKLTimerQueue::timeToNext() const
{
    if (!m_immediate.empty())
        return QKLClock::Duration::zero();
    if (m_delayed.empty())
        return std::nullopt;
    return std::max(m_delayed.begin()->when.due - QKLClock::now(), QKLClock::Duration::zero());
}

void QKLTimerQueue::fireImmediate()
{
    for (int rounds = 0; rounds < MAX_IMMEDIATE_ROUNDS && !m_immediate.empty(); ++rounds) {
        const std::uint64_t round = m_round++;
        while (!m_immediate.empty() && m_immediate.front().when.round <= round)
            fire(m_immediate.front());
    }
}

void QKLTimerQueue::fireDue()
{
    fireImmediate();
    if (m_delayed.empty())
        return;

    const QKLClock::TimePoint now = QKLClock::now();
    while (!m_delayed.empty() && m_delayed.begin()->when.due <= now) {
        fire(*m_delayed.begin());
        fireImmediate();
    }
}

void QKLTimerQueue::fire(Timing& timing)
{
    // The queue is settled first, so that the timer may re-arm or disarm itself.
    unlink(timing);
    const Ref<QKLTimeoutHandlerPrototype> timer = std::move(timing.armed);
    if (timing.interval != timing.interval.zero()) {
        timing.armed = timer;
        timing.when.due = QKLClock::now() + timing.interval;
        m_delayed.insert(timing);
    }
    timer->timeoutEvent(timing.cookie, ++timing.firings);
}

}  // namespace QKL
