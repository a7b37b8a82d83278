#include "QKLControl/accessers/QKLPoolLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QKL {

namespace {

/// Normal priorities lie less than this far from 0.
constexpr int CLASS_BOUNDARY = 2000;
/// Takes any normal priority into the heavy or the urgent class.
constexpr int CLASS_STEP = 2 * CLASS_BOUNDARY;

bool mayGrow(double adaptive, std::uint32_t configured)
{
    return std::trunc(adaptive) < configured;
}

void shrink(double& adaptive)
{
    if (std::trunc(adaptive) > 1)
        adaptive = std::trunc(adaptive) - 1;
}

}  // namespace

PriorityClass classOf(int priority)
{
    if (priority >= CLASS_BOUNDARY)
        return PriorityClass::Heavy;
    if (priority > -CLASS_BOUNDARY)
        return PriorityClass::Normal;
    return priority > Priority::System ? PriorityClass::Urgent : PriorityClass::System;
}

QKLPoolLimits::QKLPoolLimits(int normal, int urgent, int heavy)
    : m_normalLimit(normal), m_urgentLimit(urgent), m_heavyLimit(heavy)
{
    reset();
}

void QKLPoolLimits::read(const QKLMessageIterator& section)
{
    const std::pair<Tag, std::uint32_t*> fields[] = {{Tag::NormalTimeoutCap, &m_normalCap},
                                                     {Tag::HeavyTimeoutCap, &m_heavyCap},
                                                     {Tag::UrgentTimeoutCap, &m_urgentCap},
                                                     {Tag::NormalLimit, &m_normalLimit},
                                                     {Tag::HeavyLimit, &m_heavyLimit},
                                                     {Tag::UrgentLimit, &m_urgentLimit},
                                                     {Tag::Timeout, &m_timeout},
                                                     {Tag::KillTimeout, &m_killTimeout},
                                                     {Tag::GrowthDivisor, &m_divisor}};
    for (const auto& [tag, field] : fields) {
        if (const auto value = section.intValue(tag))
            *field = *value;
    }
}

void QKLPoolLimits::reset()
{
    m_normalDynLimit = m_normalLimit;
    m_urgentDynLimit = m_urgentLimit;
    m_heavyDynLimit = m_heavyLimit;
}

void QKLPoolLimits::describe(QKLMessageIterator& state) const
{
    state.setDouble(m_normalDynLimit, "normal_dyn_limit");
    state.setDouble(m_heavyDynLimit, "heavy_dyn_limit");
    state.setDouble(m_urgentDynLimit, "urgent_dyn_limit");
    state.setInt(static_cast<int>(m_normalLimit), Tag::NormalLimit);
    state.setInt(static_cast<int>(m_heavyLimit), Tag::HeavyLimit);
    state.setInt(static_cast<int>(m_timeout), Tag::Timeout);
    state.setInt(static_cast<int>(m_killTimeout), Tag::KillTimeout);
}

void QKLPoolLimits::scheduleFinish(PriorityClass finished, std::size_t load)
{
    if (m_divisor == 0)
        return;

    const double heavy = finished == PriorityClass::Heavy;
    const double normal = finished == PriorityClass::Normal;
    const double urgent = finished == PriorityClass::Urgent;
    const double requests = std::max<std::size_t>(load, 1);

    if (mayGrow(m_urgentDynLimit, m_urgentLimit) && finished != PriorityClass::System)
        m_urgentDynLimit += 1.0 / m_divisor;
    if (m_urgentDynLimit == 0)
        return;

    if (mayGrow(m_normalDynLimit, m_normalLimit))
        m_normalDynLimit += (heavy + normal + normal * m_normalDynLimit / m_urgentDynLimit / requests) / m_divisor;
    if (mayGrow(m_heavyDynLimit, m_heavyLimit) && m_normalDynLimit != 0) {
        const double share = normal * m_heavyDynLimit / m_normalDynLimit + urgent * m_heavyDynLimit / m_urgentDynLimit;
        m_heavyDynLimit += (heavy + share / requests) / m_divisor;
    }
}

void QKLPoolLimits::scheduleTimeout(PriorityClass timedOut)
{
    shrink(m_heavyDynLimit);
    if (timedOut != PriorityClass::Heavy)
        shrink(m_normalDynLimit);
    if (timedOut == PriorityClass::Urgent)
        shrink(m_urgentDynLimit);
}

int QKLPoolLimits::priorityFor(int priority, int timeout) const
{
    const int rank = priority % CLASS_BOUNDARY;
    const auto seconds = static_cast<std::uint32_t>(timeout);
    if (seconds >= m_normalCap)
        return rank + CLASS_STEP;
    return seconds <= m_urgentCap ? rank - CLASS_STEP : rank;
}

int QKLPoolLimits::timeoutLimit(PriorityClass of) const
{
    if (of == PriorityClass::Normal)
        return static_cast<int>(m_normalCap);
    return of == PriorityClass::Urgent ? static_cast<int>(m_urgentCap) : std::numeric_limits<int>::max();
}

std::uint32_t QKLPoolLimits::grant(PriorityClass of, int asked) const
{
    const auto seconds = static_cast<std::uint32_t>(asked);
    if (of == PriorityClass::System)
        return seconds;

    const std::uint32_t cap = of == PriorityClass::Heavy ? m_heavyCap : timeoutLimit(of);
    return seconds == 0 ? cap : std::min(seconds, cap);
}

}  // namespace QKL
