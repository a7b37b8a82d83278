/*
 * Puts a functional operator on its event loop's timer for as long as it is connected: `initAll`
 * adds it as a handler and `disconnect` takes it off again. `reconfigure` reads the monitoring
 * settings from the operator's section into static atomics, which the periodic operators of the
 * process share, and then hands over to the functional base for the timeouts and rights.
 */
#include "QKLControl/operators/QKLOperatorPeriodic.h"

#include "QKLEnvironment/QKLConfiguration.h"

namespace QKL {

namespace {
constexpr int DEFAULT_PRIORITY = 0;
constexpr int DEFAULT_MIN_PERIOD = 5;
constexpr int DEFAULT_MIN_ROOT_PERIOD = 1;
}  // namespace

std::atomic<int> QKLOperatorPeriodicPrototype::m_logPriority = DEFAULT_PRIORITY;
std::atomic<int> QKLOperatorPeriodicPrototype::m_monitorPriority = DEFAULT_PRIORITY;
std::atomic<int> QKLOperatorPeriodicPrototype::m_minMonitorPeriod = DEFAULT_MIN_PERIOD;
std::atomic<int> QKLOperatorPeriodicPrototype::m_minRootMonitorPeriod = DEFAULT_MIN_ROOT_PERIOD;

QKLOperatorPeriodicPrototype::QKLOperatorPeriodicPrototype(unsigned delay, std::int64_t period)
    : QKLTimeoutHandlerPrototype(delay, period)
{
}

void QKLOperatorPeriodicPrototype::initAll()
{
    if (getPeriod() != 0 && getEventLoop())
        getEventLoop()->addHandler(this);
    QKLOperatorFunctionalPrototype::initAll();
}

void QKLOperatorPeriodicPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    // A loop that it shares with its owner would otherwise hold this instance, and run it, for ever.
    const Ref<QKLTimeoutHandlerPrototype> timer(this);
    if (accesser == m_Accesser && getEventLoop())
        getEventLoop()->delHandler(timer);
    QKLOperatorFunctionalPrototype::disconnect(accesser);
}

int QKLOperatorPeriodicPrototype::reconfigure()
{
    const auto section = configurationSection(m_configuration.get(), getID());
    // A missing section, key or number gives the default, so a setting that is taken out goes back
    // to it: `min_monitor_period` to 5.
    const auto setting = [&](const char* key, int fallback) {
        return section ? section->intValue(key).value_or(fallback) : fallback;
    };
    m_logPriority = setting("log_priority", DEFAULT_PRIORITY);
    m_monitorPriority = setting("monitor_priority", DEFAULT_PRIORITY);
    m_minMonitorPeriod = setting("min_monitor_period", DEFAULT_MIN_PERIOD);
    m_minRootMonitorPeriod = setting("min_monitor_period_root", DEFAULT_MIN_ROOT_PERIOD);

    if (!m_configuration)
        return -1;
    // Without a section the base is not run from here; `m_reconfigured` then stays false, and
    // `apply` calls the base itself.
    return section ? QKLOperatorFunctionalPrototype::reconfigure() : 0;
}

}  // namespace QKL
