#pragma once

#include "QKLCore/QKLDelegate.h"
#include "QKLCore/QKLRefCounter.h"

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <chrono>
#include <cstdint>

namespace QKL {

/// A timer. It runs once it is added to a loop, which holds it while it is armed. Times are seconds of
/// `QKLClock`; a period of 0 fires once, and a delay of 0 on the loop's next pass.
class QKLTimeoutHandlerPrototype : public virtual QKLRefCounter {
public:
    /// `cookie` is handed to `timeoutEvent`. An `immediate` timer fires first on the next pass, whatever its delay.
    explicit QKLTimeoutHandlerPrototype(std::int64_t delay = 0, std::int64_t period = 0, std::int64_t cookie = 0,
                                        bool immediate = false);

    /// Takes effect when the timer is next added to a loop.
    void set(std::int64_t delay, std::int64_t period);
    std::int64_t getPeriod() const;
    /// Whether it is added to a loop and yet to fire. While a timer that fires once runs, it is not, unless it has been
    /// added again; one with a period is armed for its next firing before it runs.
    bool isArmed() const { return m_timing.armed != nullptr; }

    /// Runs on the loop's thread. `firings` counts from 1 since the timer was added.
    virtual void timeoutEvent(std::int64_t cookie, unsigned firings) = 0;

private:
    friend class QKLTimerQueue;
    using SelfUnlinking = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

    /// The timer's settings and its place in a queue. Carrying that place along makes arming free of allocations. Every
    /// client has several timers, so this is kept small: the tree node keeps its colour in a pointer, and a timer in
    /// the queue of the next pass needs no time at which it is due, nor one in the delayed queue a pass number.
    struct Timing : boost::intrusive::list_base_hook<SelfUnlinking>,
                    boost::intrusive::set_base_hook<SelfUnlinking, boost::intrusive::optimize_size<true>> {
        std::int64_t delay = 0;
        std::int64_t period = 0;
        std::int64_t cookie = 0;

        Ref<QKLTimeoutHandlerPrototype> armed;  ///< the timer itself, while it is in a queue
        union When {
            When() : round(0) {}

            std::chrono::steady_clock::time_point due;  ///< in the delayed queue
            std::uint64_t round;                        ///< in the queue of the next pass
        } when;
        std::chrono::seconds interval{};
        unsigned firings = 0;
        bool immediate = false;
    };
    Timing m_timing;
};

/// A timer that calls a delegate, and keeps the delegate's owner alive for as long as it exists.
template <class Owner>
class QKLTimeoutHandlerTranslator : public QKLTimeoutHandlerPrototype {
public:
    using Delegate = QKLDelegate1FreeThreaded<void, std::int64_t>;

    QKLTimeoutHandlerTranslator(Delegate delegate, Owner owner)
        : m_delegate(std::move(delegate)), m_owner(std::move(owner))
    {
    }

    void timeoutEvent(std::int64_t cookie, unsigned) override { m_delegate(cookie); }

private:
    Delegate m_delegate;
    Owner m_owner;
};

}  // namespace QKL
