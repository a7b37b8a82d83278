#include "QKLControl/system/QKLServiceController.h"

#include "QKLCommon/QKLWindows.h"

#include <algorithm>

namespace QKL {
namespace {

using State = QKLRemoteHosts::State;

constexpr int POLLS_PER_WAIT_HINT = 10;
constexpr std::chrono::milliseconds SHORTEST_POLL{1000};
constexpr std::chrono::milliseconds LONGEST_POLL{10000};

}  // namespace

int ServiceController::start()
{
    if (const int error = m_service->hosts().startService(m_service->get()))
        return error == ServiceError::AlreadyRunning ? 0 : error;
    return waitWhilePending(State::StartPending);
}

int ServiceController::stop()
{
    if (const int error = m_service->hosts().stopService(m_service->get()))
        return error == ServiceError::NotActive ? 0 : error;
    return waitWhilePending(State::StopPending);
}

void ServiceController::remove()
{
    m_service->hosts().deleteService(m_service->get());
}

int ServiceController::waitWhilePending(State pending)
{
    m_progress.reset();
    for (;; QKLClock::sleepFor(pollInterval())) {
        const int error = queryProgress(pending);
        if (error != 0 || m_status.state != pending)
            return error;
    }
}

int ServiceController::queryProgress(State pending)
{
    const int error = m_service->hosts().queryService(m_service->get(), m_status);
    // A service that has arrived shows neither check point nor wait hint any more, and is not late for that.
    if (error != 0 || m_status.state != pending)
        return error;

    if (!m_progress || m_status.checkPoint > m_progress->checkPoint) {
        m_progress = {m_status.checkPoint, QKLClock::now()};
        return 0;
    }
    return QKLClock::now() - m_progress->reached > m_status.waitHint ? ServiceError::RequestTimeout : 0;
}

std::chrono::milliseconds ServiceController::pollInterval() const
{
    return std::clamp(m_status.waitHint / POLLS_PER_WAIT_HINT, SHORTEST_POLL, LONGEST_POLL);
}

}  // namespace QKL
