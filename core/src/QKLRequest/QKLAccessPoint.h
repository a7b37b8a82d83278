#pragma once

#include "QKLCommon/QKLSetting.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <thread>

namespace QKL {

class QKLEventLoopPrototype;

/// A session on another agent that needs no director. It works on a thread of its own, so no call waits for the peer.
class QKLAccessPointPrototype : public virtual QKLRefCounter {
public:
    static Ref<QKLAccessPointPrototype> createInstance() { return makeRef<QKLAccessPointPrototype>(); }

    QKLAccessPointPrototype();
    ~QKLAccessPointPrototype() override;

    /// Starts to connect and log in; 0, or -1 when it cannot even try. On the access point's thread, `handler` then
    /// hears `handleOk` or `handleError`, and `handleFinish`. The code of a failed connection is an errno value.
    int initialize(const QKLConnectionInfo& agent, const Ref<QKLRequestHandlerPrototype>& handler);
    /// Hangs up, however far it has got. Once this returns, the handler is left alone.
    void finalize();

    /// The EID of the agent; invalid until it has accepted the login.
    QKLEID getRootEID() const { return m_rootEID.get(); }

private:
    class Login;

    QKLSetting<QKLEID> m_rootEID;
    Ref<QKLEventLoopPrototype> m_loop;
    std::thread m_thread;
};

}  // namespace QKL
