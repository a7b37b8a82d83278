#pragma once

#include "QKLCommon/QKLClock.h"

#include <condition_variable>
#include <mutex>

namespace QKL {

/// Blocks one thread until another wakes it. A wake that comes first is remembered, and each wait uses it up.
class QKLWaiter {
public:
    void wake();
    void wait();
    /// False when `QKLClock` reached the deadline without a wake.
    [[nodiscard]] bool waitUntil(QKLClock::TimePoint deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;
};

}  // namespace QKL
