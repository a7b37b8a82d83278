// The course of a distribution, and the check that ends it. Both block the instance's thread.
#include "QKLControl/system/QKLSystemOperator.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/system/QKLRemoteConnection.h"
#include "QKLCore/QKLWaiter.h"
#include "QKLRequest/QKLAccessPoint.h"
#include "QKLSecurity/QKLRealm.h"

namespace QKL {
namespace {

constexpr const char* AGENT_SERVICE = "r2uvoraz";
constexpr std::chrono::seconds RETRY_DELAY{5};

constexpr int PERCENT_CONNECTED = 20;
constexpr int PERCENT_INSTALLING = 40;
constexpr int PERCENT_RUNNING = 90;

class TestConnectHandler : public QKLRequestHandlerAgentPrototype {
public:
    void handleFinish() override { m_waiter.wake(); }
    void handleError(const QKLRequestErrorData& error) override { m_error = error; }

    /// False when the deadline came first.
    bool wait(QKLClock::TimePoint deadline) { return m_waiter.waitUntil(deadline); }
    const QKLRequestErrorData& error() const { return m_error; }

private:
    QKLRequestErrorData m_error;
    QKLWaiter m_waiter;
};

/// The EID of the agent; an invalid one, with the last error text set, when it did not let us in by the deadline.
QKLEID tryToLogIn(const QKLConnectionInfo& agent, QKLClock::TimePoint deadline)
{
    const auto accessPoint = QKLAccessPointPrototype::createInstance();
    const auto handler = makeRef<TestConnectHandler>();
    if (accessPoint->initialize(agent, handler) != 0) {
        setErrorMessage("can't initialize connection to %s", agent.address);
        return {};
    }

    const bool inTime = handler->wait(deadline);
    const QKLEID eid = accessPoint->getRootEID();
    accessPoint->finalize();
    if (!inTime)
        handler->handleTimeout();
    if (!eid.isValid())
        setErrorMessage("connect to %s:%d : [%d] %s", agent.address, agent.port, handler->error().code,
                        handler->error().text);
    return eid;
}

void reportDistributeProgress(QKLRequestHandlerPrototype& handler, int percent, std::string_view text)
{
    QKLRequestProgressData progress(text);
    progress.percent = percent;
    handler.handleProgress(progress);
}

/// 0, or -1 with the last error text set.
int startOrInstall(RemoteConnection& remote, const std::string& address, QKLRequestHandlerPrototype& handler,
                   std::chrono::seconds patience)
{
    if (remote.connect() != 0) {
        const int error = GetLastError();
        setErrorMessage("connection : [%d] %s", error, getErrorMessage());
        return -1;
    }

    reportDistributeProgress(handler, PERCENT_CONNECTED, "Check that NXR is installed on the source server");
    const auto service = remote.openService(AGENT_SERVICE);
    if (!service) {
        reportDistributeProgress(handler, PERCENT_INSTALLING, "Install NXR p2v Agent");
        return remote.installDistribution(handler, patience);
    }

    QKL_LOG(Info, "NXR p2v has already been distributed to %s", address);
    if (const int error = ServiceController(service).start()) {
        setErrorMessage("Failed to start service : %s", formatWin32Error(error));
        return -1;
    }
    QKL_LOG(Info, "NXR p2v is running on %s", address);
    return 0;
}

}  // namespace

int QKLSystemOperatorPrototype::distributeSystem(const QKLConnectionInfo& target,
                                                 const Ref<QKLOpRequestHandlerPrototype>& handler, QKLEID& eid)
{
    RemoteConnection remote(target);
    if (startOrInstall(remote, target.address, *handler, std::chrono::seconds(getTimeoutS(DISTRIBUTE))) == 0) {
        reportDistributeProgress(*handler, PERCENT_RUNNING, "Check connectivity");
        if (checkConnectivity(target, eid) == 0)
            return 0;
        setErrorMessage("Installation of NXR p2v Agent was completed successfully, but connection to one is failed : "
                        "%s. Please check that ports 4433, 4434 are open on source node.",
                        getErrorMessage());
    }
    QKL_LOG(Error, "[%s] %s", QKL_FUNCTION, getErrorMessage());
    return -1;
}

int QKLSystemOperatorPrototype::checkConnectivity(const QKLConnectionInfo& target, QKLEID& eid)
{
    QKLConnectionInfo agent = target;
    agent.protocol = QKLSSLPipePrototype::getClassName();
    agent.login.realm = QKLRealm::systemRealmID;
    if (const auto kind = getPipeFactory().find(agent.protocol))
        agent.port = kind->defaultPort;

    const auto deadline = QKLClock::now() + std::chrono::seconds(getTimeoutS(CONNECTIVITY_CHECK));
    setErrorMessage("the timeout %s leaves no time to connect to %s", CONNECTIVITY_CHECK, agent.address);
    for (; QKLClock::now() < deadline; QKLClock::sleepFor(RETRY_DELAY)) {
        eid = tryToLogIn(agent, deadline);
        if (eid.isValid())
            return 0;
        if (QKLClock::now() + RETRY_DELAY >= deadline)
            break;
    }
    return -1;
}

}  // namespace QKL
