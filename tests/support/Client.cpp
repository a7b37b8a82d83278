#include "support/Client.h"

#include "QKLMessage/QKLPackets.h"
#include "QKLRequest/QKLRequestHandler.h"
#include "support/Process.h"

#include <algorithm>
#include <cerrno>

namespace QKL::Test {
namespace {

void throwIfTimedOut()
{
    if (errno == ETIMEDOUT)
        throw std::runtime_error("the agent keeps a client waiting");
}

}  // namespace

QKLMessageHolder request(const std::string& target, const std::string& command, const std::string& host)
{
    auto message = makeRequest({}, target);
    if (!host.empty())
        message->root().append(Tag::Dst).append(Tag::Host, host);
    const auto parsed = fromXml("<packet>" + command + "</packet>");
    message->body().append(target.empty() ? "system" : target).appendChildren(parsed->root());
    return message;
}

QKLMessageHolder loginRequest(const std::string& user, const std::string& password)
{
    auto message = makeRequest({}, {});
    auto credentials = addSystemCommand(*message, Tag::Login);
    credentials.append(Tag::Name, user);
    credentials.append(Tag::Password, password);
    return message;
}

QKLMessageHolder fileTransfer(const std::string& command, const std::string& path, std::size_t size, std::size_t offset)
{
    auto message = makeRequest({}, "file_transfer");
    auto parameters = message->body().append(command);
    parameters.append(Tag::Path, path);
    parameters.setInt(size, Tag::Size);
    parameters.setInt(offset, Tag::Offset);
    return message;
}

int errorCode(const QKLMessageHolder& reply)
{
    const auto error = findError(*reply);
    return error ? error->code : 0;
}

Client::Client(Ref<QKLEventLoopPipePrototype> pipe, const QKLConnectivityInfo& agent) : m_pipe(std::move(pipe))
{
    m_pipe->setPatience(PATIENCE);
    if (m_pipe->connect(&agent) != 0)
        throw std::runtime_error(getErrorMessage());
    m_greeting = readOrThrow();
}

std::size_t accesserCount(Client& client)
{
    return client.call("", "<get_state/>")->root().child("data/system")->children().count();
}

QKLMessageHolder Client::login(const std::string& user, const std::string& password)
{
    return call(loginRequest(user, password));
}

QKLMessageHolder Client::call(const std::string& target, const std::string& command, const std::string& host)
{
    return call(request(target, command, host));
}

QKLMessageHolder Client::call(QKLMessageHolder request)
{
    return finalReply(send(std::move(request)));
}

std::string Client::send(QKLMessageHolder message)
{
    std::string id(message->id());
    if (m_pipe->writeMessage(message.release()) != 0)
        throw std::runtime_error("a client cannot write: " + formatWin32Error(errno));
    return id;
}

QKLMessageHolder Client::receive()
{
    if (m_kept.empty())
        return readOrThrow();
    auto message = std::move(m_kept.front());
    m_kept.pop_front();
    return message;
}

QKLMessageHolder Client::finalReply(const std::string& id)
{
    const auto isIt = [&](const auto& message) { return message->id() == id && !hasFlag(*message, Flag::More); };
    auto found = std::find_if(m_kept.begin(), m_kept.end(), isIt);
    while (found == m_kept.end() || !isIt(*found))
        found = m_kept.insert(m_kept.end(), readOrThrow());
    auto reply = std::move(*found);
    m_kept.erase(found);
    return reply;
}

bool Client::awaitClose()
{
    try {
        while (auto message = read())
            m_kept.push_back(std::move(message));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool Client::sendBytes(std::string_view bytes)
{
    errno = 0;
    if (m_pipe->write(bytes.data(), bytes.size()) == 0)
        return true;
    throwIfTimedOut();
    return false;
}

std::string Client::receiveBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t have = 0; have < count;) {
        errno = 0;
        const auto more = m_pipe->read(bytes.data() + have, count - have);
        if (more <= 0) {
            throwIfTimedOut();
            return bytes.substr(0, have);
        }
        have += more;
    }
    return bytes;
}

QKLMessageHolder Client::read()
{
    QKLMessage* message = nullptr;
    errno = 0;
    if (m_pipe->readMessage(message) != 0)
        throwIfTimedOut();
    return QKLMessageHolder(message);
}

QKLMessageHolder Client::readOrThrow()
{
    auto message = read();
    if (!message)
        throw std::runtime_error("the agent has closed a client's connection");
    return message;
}

}  // namespace QKL::Test
