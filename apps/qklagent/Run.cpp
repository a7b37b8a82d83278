#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLControl/director/QKLGenDirector.h"
#include "QKLMessage/QKLPackets.h"
#include "common/Terminal.h"
#include "qklagent/Commands.h"
#include "qklagent/Root.h"

#include <semaphore.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

namespace QKL {
namespace {

using Director = QKLGenDirectorPrototype;

/// Calls back, on a thread of its own, at the first SIGTERM or SIGINT. Only that thread takes them, and it takes
/// them while it waits, so that no busy thread has to: the thread sanitizer delays a signal that interrupts running
/// code, and now and then the handler never runs. The threads that the caller starts from now on inherit the block,
/// and the programs that the agent starts get a mask of their own.
class StopSignals {
public:
    explicit StopSignals(std::function<void()> stop)
    {
        sem_init(&s_arrived, 0, 0);
        std::signal(SIGTERM, [](int) { sem_post(&s_arrived); });
        std::signal(SIGINT, [](int) { sem_post(&s_arrived); });
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        m_thread = std::jthread([stop = std::move(stop), stops](const std::stop_token& ending) {
            pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            while (sem_wait(&s_arrived) != 0)
                continue;
            if (!ending.stop_requested())
                stop();
        });
    }

    ~StopSignals()
    {
        m_thread.request_stop();
        sem_post(&s_arrived);
    }

private:
    static inline sem_t s_arrived;
    std::jthread m_thread;
};

void prepareProcess()
{
    if (rlimit descriptors{}; getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    std::signal(SIGPIPE, [](int) {});  // whoever reads the log may go away
}

/// The director does not keep why a listener failed, so the reason takes a second attempt.
std::string whyNotListening(const QKLConnectivityInfo& wanted, const Ref<QKLEventLoopPrototype>& loop)
{
    const auto kind = getPipeFactory().find(wanted.protocol);
    if (!kind || !kind->makeListener)
        return formatText("the protocol \"%s\" of a listener is unknown; there are NamedPipe and SSL", wanted.protocol);

    const auto probe = kind->makeListener();
    QKLConnectivityInfo endpoint = wanted;
    if (endpoint.address.empty())
        endpoint = {wanted.protocol, probe->defaultAddress(), wanted.port ? wanted.port : probe->defaultPort()};
    if (probe->listen(&endpoint, loop) != 0)
        return getErrorMessage();
    probe->stop();
    return formatText("the %s listener is not open; check its entry in %s", wanted.protocol, getConfigurationFile());
}

/// An agent that can be reached at all keeps running, since that is the way to repair its configuration.
void checkListeners(const Director& director, const std::vector<QKLConnectivityInfo>& configured)
{
    const auto isOpen = [&](const auto& listener) { return director.listeningOn(listener.protocol).has_value(); };
    const bool reachable = std::any_of(configured.begin(), configured.end(), isOpen);
    for (const auto& listener : configured) {
        if (isOpen(listener))
            continue;
        const std::string reason = whyNotListening(listener, director.getEventLoop());
        if (!reachable)
            fail("%s", reason);
        std::cerr << "qklagent: " << reason << "; running without that listener\n";
    }
}

void checkSessionManager()
{
    const auto& loaded = QKLOpFactory::getOperatorsList();
    if (std::none_of(loaded.begin(), loaded.end(), [](const auto* factory) { return factory->getID() == "sessionm"; }))
        fail("%s is missing or cannot be loaded, and without it nobody can log in",
             QKLInstanceFolders::plugins().leaf("sessionm/sessionm.dll"));
}

void askToStop(Director& director)
{
    auto command = makePacket();
    addSystemCommand(*command, "restart");
    director.handleIncoming(command.release(), nullptr);
}

}  // namespace

void runAgent()
{
    std::optional<Root> root(ConfigAgentRoot());
    const QKLHandlePtr lock = root->agentLock();
    if (!lock)
        fail("an agent is already running in %s", root->folder());
    prepareProcess();

    const auto loop = makeRef<QKLEventLoopPrototype>();
    const auto director = makeRef<Director>(DIRECTOR_ID, loop);
    const StopSignals signals([&] { loop->invoke([&] { askToStop(*director); }); });
    if (director->loadAll(nullptr) != 0)
        fail("%s cannot be used", getConfigurationFile());

    std::exception_ptr failure;
    try {
        checkSessionManager();
        checkListeners(*director, root->listeners());
        std::cout << "ready" << std::endl;
    } catch (const std::runtime_error&) {
        failure = std::current_exception();
        askToStop(*director);
    }

    root.reset();  // only now can another command talk to this agent
    loop->loop();
    loop->clear();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace QKL
