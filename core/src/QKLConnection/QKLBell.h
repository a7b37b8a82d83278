#pragma once

#include "QKLCore/QKLHandle.h"

#include <atomic>

namespace QKL {

/// How other threads get the attention of a loop. Ringing enters the kernel only when the loop sleeps.
///
/// libuv has its own, but a loop that `uv_async_send` wakes spins until the sender has run again.
class QKLBell : public QKLRefCounter {
public:
    /// Throws `std::system_error` when the process has no descriptors left.
    QKLBell();

    /// Any thread, also in a signal handler.
    void ring();

    /// Becomes readable when the bell rings for a sleeper, and stays so until `silence`.
    const QKLHandlePtr& handle() const { return m_handle; }
    void silence();
    /// It has rung since `wakeUp`.
    bool hasRung() const { return m_rung.load(std::memory_order_relaxed); }
    /// False when it has rung since `wakeUp`, and so there must be no sleeping.
    bool fallAsleep();
    /// From here on the caller sees all that was done before the bell rang.
    void wakeUp();

private:
    const QKLHandlePtr m_handle;
    std::atomic<bool> m_rung = false;
    std::atomic<bool> m_asleep = false;
};

}  // namespace QKL
