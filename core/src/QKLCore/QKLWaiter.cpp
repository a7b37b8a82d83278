#include "QKLCore/QKLWaiter.h"

#include <utility>

namespace QKL {

void QKLWaiter::wake()
{
    // Notifying under the lock lets the woken thread destroy the waiter at once.
    const std::lock_guard lock(m_mutex);
    m_woken = true;
    m_changed.notify_all();
}

void QKLWaiter::wait()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return std::exchange(m_woken, false); });
}

bool QKLWaiter::waitUntil(QKLClock::TimePoint deadline)
{
    const auto watch = QKLClock::onAdvance([this] {
        const std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    });

    std::unique_lock lock(m_mutex);
    while (!m_woken && QKLClock::now() < deadline)
        m_changed.wait_for(lock, deadline - QKLClock::now());
    return std::exchange(m_woken, false);
}

}  // namespace QKL
