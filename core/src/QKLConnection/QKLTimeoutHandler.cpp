#include "QKLConnection/QKLTimeoutHandler.h"

namespace QKL {

QKLTimeoutHandlerPrototype::QKLTimeoutHandlerPrototype(std::int64_t delay, std::int64_t period, std::int64_t cookie,
                                                       bool immediate)
{
    set(delay, period);
    m_timing.cookie = cookie;
    m_timing.immediate = immediate;
}

void QKLTimeoutHandlerPrototype::set(std::int64_t delay, std::int64_t period)
{
    m_timing.delay = delay;
    m_timing.period = period;
}

std::int64_t QKLTimeoutHandlerPrototype::getPeriod() const
{
    return m_timing.period;
}

}  // namespace QKL
