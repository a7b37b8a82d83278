#include "common/AgentClient.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLMessage/QKLPackets.h"
#include "common/Terminal.h"

#include <cerrno>

namespace QKL {
namespace {

constexpr std::chrono::seconds PATIENCE{15};

/// Puts a reply together that comes in several parts, of which the large ones come in pieces.
class WholeReply {
public:
    void add(QKLMessageHolder part)
    {
        if (hasFlag(*part, Flag::MultiPart) && !joinPiece(*part))
            return;
        if (m_reply)
            m_reply->body().appendChildren(part->body());
        else
            m_reply = std::move(part);
    }

    QKLMessageHolder take() { return std::move(m_reply); }

private:
    /// True for the last piece, which then holds the whole answer in its place.
    bool joinPiece(QKLMessage& part)
    {
        auto owner = part.body().contains(Tag::Piece) ? part.body() : part.body().firstElement();
        const auto bytes = owner ? owner->value("piece/data") : std::nullopt;
        if (!bytes)
            return true;
        m_pieces += *bytes;
        if (!hasFlag(part, Flag::LastPiece))
            return false;

        const QKLMessageHolder answer(QKLMsgFactory::createNew(m_pieces.data(), m_pieces.size()));
        if (!answer)
            fail("the pieces of the reply make no whole: %s", getErrorMessage());
        m_pieces.clear();
        owner->removeChild(Tag::Piece);
        owner->appendChildren(answer->root());
        return true;
    }

    QKLMessageHolder m_reply;
    std::string m_pieces;
};

}  // namespace

void requireRoot()
{
    if (!fentryExists(getConfigurationFile()) && errno != EACCES)
        fail("%s is not the root of an agent; make one with 'qklagent init'", ConfigAgentRoot());
}

AgentClient::AgentClient(Ref<QKLEventLoopPipePrototype> pipe) : m_pipe(std::move(pipe))
{
    m_pipe->setPatience(PATIENCE);
}

AgentClient AgentClient::connectLocally()
{
    requireRoot();
    AgentClient client(makeRef<QKLNamedPipePrototype>());
    if (client.connect({QKLNamedPipePrototype::getClassName(), QKLNamedPipePrototype::AGENT_ADDRESS}))
        return client;
    if (errno == ENOENT || errno == ECONNREFUSED)
        fail("no agent is running in %s; start one with 'qklagent run'", ConfigAgentRoot());
    fail("cannot reach the agent in %s: %s", ConfigAgentRoot(), getErrorMessage());
}

AgentClient AgentClient::connectOverTls(const std::string& host, int port, const std::string& trustedFile)
{
    const auto pipe = makeRef<QKLSSLPipePrototype>();
    pipe->setTrustedFile(trustedFile);
    AgentClient client(pipe);
    if (!client.connect({QKLSSLPipePrototype::getClassName(), host, port}))
        fail("cannot reach the agent: %s", getErrorMessage());
    return client;
}

void AgentClient::login(const std::string& user, const std::string& password)
{
    auto request = makeRequest({}, {});
    auto credentials = addSystemCommand(*request, Tag::Login);
    credentials.append(Tag::Name, user);
    credentials.append(Tag::Password, password);

    const auto reply = ask(std::move(request));
    if (const auto error = findError(*reply))
        fail("cannot log in as %s: %s", user, error->text);
}

QKLMessageHolder AgentClient::ask(QKLMessageHolder request, const OnProgress& onProgress)
{
    const std::string id(request->id());
    send(std::move(request));

    WholeReply whole;
    for (bool more = true; more;) {
        auto reply = awaitReply(id);
        more = hasFlag(*reply, Flag::More);
        const auto progress = more ? reply->body().get<QKLRequestProgressData>(Tag::Progress) : std::nullopt;
        if (!progress)
            whole.add(std::move(reply));
        else if (onProgress)
            onProgress(*progress);
    }
    auto reply = whole.take();
    if (!reply)
        fail("the reply broke off before its last piece");
    return reply;
}

/// A ping under the same id needs the same right and takes the same way, so its reply can stand in.
QKLMessageHolder AgentClient::broadcast(QKLMessageHolder request)
{
    auto ping = copyOf(*request);
    ping->root().removeChild(Tag::Data);
    addSystemCommand(*ping, "ping");
    send(std::move(request));
    return ask(std::move(ping));
}

bool AgentClient::connect(const QKLConnectivityInfo& peer)
{
    if (m_pipe->connect(&peer) != 0)
        return false;
    if (receive())
        return true;
    setErrorText("it does not greet");
    return false;
}

void AgentClient::send(QKLMessageHolder message)
{
    if (m_pipe->writeMessage(message.release()) != 0)
        fail("cannot send the request: %s", formatWin32Error(errno));
}

QKLMessageHolder AgentClient::receive()
{
    QKLMessage* message = nullptr;
    errno = 0;
    if (m_pipe->readMessage(message) != 0 && errno != ETIMEDOUT)
        fail("the agent closed the connection before it answered");
    return QKLMessageHolder(message);
}

/// A request may take hours, so silence alone means nothing. An agent that ignores a ping as well is dead.
QKLMessageHolder AgentClient::awaitReply(std::string_view id)
{
    for (bool pinged = false;;) {
        auto message = receive();
        if (message && message->id() == id)
            return message;
        if (!message && pinged)
            fail("the agent has stopped answering");

        pinged = !message;
        if (pinged) {
            auto ping = makeRequest({}, {});
            addSystemCommand(*ping, "ping");
            send(std::move(ping));
        }
    }
}

}  // namespace QKL
