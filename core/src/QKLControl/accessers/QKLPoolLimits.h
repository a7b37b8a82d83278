#pragma once

#include "QKLMessage/QKLMessage.h"

#include <cstdint>

namespace QKL {

/// What a priority means to a pool. Each class but the last has a limit and a timeout cap of its own.
enum class PriorityClass { Heavy, Normal, Urgent, System };

PriorityClass classOf(int priority);

/// How many instances a pool may use, and for how long. The limits adapt: each finished request lets them grow a
/// little towards their configured values, and each timeout takes a whole instance off.
class QKLPoolLimits {
public:
    QKLPoolLimits(int normal, int urgent, int heavy);

    /// Takes over the values that `section` names.
    void read(const QKLMessageIterator& section);
    /// Returns the adaptive limits to their configured values.
    void reset();
    void describe(QKLMessageIterator& state) const;

    /// A request of that class has finished while `load` requests were running or waiting.
    void scheduleFinish(PriorityClass finished, std::size_t load);
    /// A request of that class has timed out.
    void scheduleTimeout(PriorityClass timedOut);

    /// The most instances that run normal requests.
    std::uint32_t normal() const { return static_cast<std::uint32_t>(m_normalDynLimit); }
    /// The most instances that run heavy requests.
    std::uint32_t heavy() const { return static_cast<std::uint32_t>(m_heavyDynLimit); }
    /// An urgent request gets a new instance only while there are fewer than this in all.
    double urgent() const { return m_urgentDynLimit; }
    /// The most instances that are kept after use.
    std::uint32_t kept() const { return m_normalLimit; }

    /// Moves a priority into the class that a request with this timeout belongs to.
    int priorityFor(int priority, int timeout) const;
    /// The seconds that a request is told it may ask for without changing its class.
    int timeoutLimit(PriorityClass of) const;
    /// The seconds that an instance gets when it announces `asked`.
    std::uint32_t grant(PriorityClass of, int asked) const;
    /// The seconds for a request that names none; 0 is no limit.
    std::uint32_t timeout() const { return m_timeout; }

private:
    std::uint32_t m_normalLimit;
    std::uint32_t m_urgentLimit;
    std::uint32_t m_heavyLimit;
    double m_normalDynLimit = 0;
    double m_urgentDynLimit = 0;
    double m_heavyDynLimit = 0;
    std::uint32_t m_divisor = 4;  ///< of each step of growth; 0 turns growth off

    std::uint32_t m_timeout = 300;
    std::uint32_t m_killTimeout = 20;  ///< only reported
    std::uint32_t m_normalCap = 300;
    std::uint32_t m_heavyCap = 360000;
    std::uint32_t m_urgentCap = 30;
};

}  // namespace QKL
