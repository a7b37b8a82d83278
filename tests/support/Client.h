#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "support/Xml.h"

#include <list>
#include <string>
#include <string_view>

namespace QKL::Test {

/// A request with a fresh id for `command`, which is XML such as "<echo><text>hi</text></echo>". Without a target
/// it is a system command; with a host it is for that agent.
QKLMessageHolder request(const std::string& target, const std::string& command, const std::string& host = {});
/// A login of `user` with `password`, with a fresh id.
QKLMessageHolder loginRequest(const std::string& user, const std::string& password);
/// A file transfer `command`, such as "read" or "write_block", of the file at `path` in the client's uploads folder.
QKLMessageHolder fileTransfer(const std::string& command, const std::string& path, std::size_t size = 0,
                              std::size_t offset = 0);
/// The code of the error that a reply reports; 0 when it reports none.
int errorCode(const QKLMessageHolder& reply);

inline std::string valueAt(const QKLMessageHolder& message, const std::string& path)
{
    return valueAt(*message, path);
}

/// A blocking client of an agent, which hangs up when it ends. Whatever it waits for in vain, it throws.
/// It writes binary packets, until `pipe().setMessageType(false)`.
class Client {
public:
    /// Connects a pipe and takes the greeting. Tests get their clients from `Agent`.
    Client(Ref<QKLEventLoopPipePrototype> pipe, const QKLConnectivityInfo& agent);

    const QKLMessage& greeting() const { return *m_greeting; }
    /// The reply, which for a refusal comes after three seconds.
    QKLMessageHolder login(const std::string& user, const std::string& password);

    /// Sends a request and returns its final reply.
    QKLMessageHolder call(const std::string& target, const std::string& command, const std::string& host = {});
    QKLMessageHolder call(QKLMessageHolder request);

    /// Sends a message, or a whole `<packet>`, and returns its id.
    std::string send(QKLMessageHolder message);
    std::string send(const std::string& packet) { return send(fromXml(packet)); }
    /// The next message, whatever it is.
    QKLMessageHolder receive();
    /// The final reply of that id. What comes before it, progress and events too, is kept for `receive`.
    QKLMessageHolder finalReply(const std::string& id);
    /// Whether the agent ends the connection; messages until then are kept for `receive`.
    [[nodiscard]] bool awaitClose();

    /// False when the agent has ended the connection.
    bool sendBytes(std::string_view bytes);
    /// Fewer only when the connection ends.
    std::string receiveBytes(std::size_t count);
    QKLEventLoopPipePrototype& pipe() const { return *m_pipe; }

private:
    /// Null at the end of the connection.
    QKLMessageHolder read();
    QKLMessageHolder readOrThrow();

    Ref<QKLEventLoopPipePrototype> m_pipe;
    QKLMessageHolder m_greeting;
    std::list<QKLMessageHolder> m_kept;
};

/// How many accessers the agent shows the client in `get_state`.
std::size_t accesserCount(Client& client);

}  // namespace QKL::Test
