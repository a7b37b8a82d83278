#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLConnection/QKLTimeoutHandler.h"

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include <optional>

namespace QKL {

/// The armed timers of one loop. Arming and disarming neither allocate nor enter the kernel.
class QKLTimerQueue : private noncopyable {
public:
    ~QKLTimerQueue() { clear(); }

    /// Arms a timer as its settings say.
    void arm(const Ref<QKLTimeoutHandlerPrototype>& timer);
    /// Arms a timer with another first delay than its own.
    void arm(const Ref<QKLTimeoutHandlerPrototype>& timer, QKLClock::Duration delay);
    static void disarm(QKLTimeoutHandlerPrototype& timer);
    void clear();

    /// How long until a timer is due; nothing when none is armed.
    std::optional<QKLClock::Duration> timeToNext() const;
    /// Fires the timers that were armed without delay, in that order, and those that they arm in turn.
    void fireImmediate();
    /// Fires all that is due.
    void fireDue();

private:
    using Timing = QKLTimeoutHandlerPrototype::Timing;
    using Uncounted = boost::intrusive::constant_time_size<false>;

    struct Earlier {
        bool operator()(const Timing& a, const Timing& b) const { return a.when.due < b.when.due; }
    };

    static void unlink(Timing& timing);
    void fire(Timing& timing);

    boost::intrusive::list<Timing, Uncounted> m_immediate;
    boost::intrusive::multiset<Timing, Uncounted, boost::intrusive::compare<Earlier>> m_delayed;
    std::uint64_t m_round = 0;
};

}  // namespace QKL
