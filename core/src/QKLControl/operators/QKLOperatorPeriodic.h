#pragma once

#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <atomic>

namespace QKL {

/// A functional operator that is also a timer: from `initAll` until it is disconnected, the derived class's
/// `timeoutEvent` runs every period on the operator's thread.
class QKLOperatorPeriodicPrototype : public QKLOperatorFunctionalPrototype, public QKLTimeoutHandlerPrototype {
public:
    /// In seconds. With a period of 0 the timer never runs.
    QKLOperatorPeriodicPrototype(unsigned delay, std::int64_t period);

    void initAll() override;
    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override;
    int reconfigure() override;

    // The monitoring settings of the process: those of the periodic operator that was reconfigured last.
    static std::atomic<int> m_logPriority;
    static std::atomic<int> m_monitorPriority;
    static std::atomic<int> m_minMonitorPeriod;
    static std::atomic<int> m_minRootMonitorPeriod;
};

}  // namespace QKL
