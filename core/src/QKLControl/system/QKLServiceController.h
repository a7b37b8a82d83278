#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLControl/system/QKLRemoteHosts.h"

#include <optional>

namespace QKL {

/// The owner of one handle of a service manager or a service.
class SC_Handle : private noncopyable {
public:
    SC_Handle(std::shared_ptr<QKLRemoteHosts> hosts, QKLRemoteHosts::Handle handle)
        : m_hosts(std::move(hosts)), m_handle(handle)
    {
    }
    ~SC_Handle() { m_hosts->closeHandle(m_handle); }

    QKLRemoteHosts& hosts() const { return *m_hosts; }
    QKLRemoteHosts::Handle get() const { return m_handle; }

private:
    const std::shared_ptr<QKLRemoteHosts> m_hosts;
    const QKLRemoteHosts::Handle m_handle;
};

using SC_HandlePtr = boost::shared_ptr<SC_Handle>;

/// Commands an open service, and waits until it has obeyed. A result is 0 or the system's error code.
class ServiceController {
public:
    explicit ServiceController(SC_HandlePtr service) : m_service(std::move(service)) {}

    /// A service that runs already is no failure, nor for `stop` one that does not.
    int start();
    int stop();
    void remove();

private:
    struct Progress {
        std::uint32_t checkPoint;
        QKLClock::TimePoint reached;
    };

    int waitWhilePending(QKLRemoteHosts::State pending);
    int queryProgress(QKLRemoteHosts::State pending);
    std::chrono::milliseconds pollInterval() const;

    const SC_HandlePtr m_service;
    QKLRemoteHosts::Status m_status;
    std::optional<Progress> m_progress;
};

}  // namespace QKL
