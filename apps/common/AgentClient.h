#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <functional>
#include <string>

namespace QKL {

/// Fails when the root of this process was not made by `qklagent init`.
void requireRoot();

/// A client that asks an agent one thing at a time. When it cannot ask, it throws a line that says why.
class AgentClient {
public:
    using OnProgress = std::function<void(const QKLRequestProgressData&)>;

    /// To the agent of this process's root, which needs no login.
    static AgentClient connectLocally();
    static AgentClient connectOverTls(const std::string& host, int port, const std::string& trustedFile);

    void login(const std::string& user, const std::string& password);
    /// Waits for as long as the agent lives, and returns all parts of the reply as one message.
    QKLMessageHolder ask(QKLMessageHolder request, const OnProgress& onProgress = {});
    /// For the command `broadcast`, which is answered only when it fails: that error, or else an ok.
    QKLMessageHolder broadcast(QKLMessageHolder request);

private:
    explicit AgentClient(Ref<QKLEventLoopPipePrototype> pipe);

    /// False, with the last error text set, unless an agent is there and greets.
    bool connect(const QKLConnectivityInfo& peer);
    void send(QKLMessageHolder message);
    /// Null when nothing has come for a while.
    QKLMessageHolder receive();
    QKLMessageHolder awaitReply(std::string_view id);

    Ref<QKLEventLoopPipePrototype> m_pipe;
};

}  // namespace QKL
