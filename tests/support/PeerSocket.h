// One end of a Unix socket on which a test plays an agent's peer by hand; link `qkl_harness`.
#pragma once

#include "QKLConnection/QKLNamedPipe.h"
#include "QKLMessage/QKLPackets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <stdexcept>
#include <string>

namespace QKL::Test {

/// Whatever it waits for in vain, it throws, naming the peer it plays.
class PeerSocket {
public:
    /// Listens on `path` at once, so that an agent started later finds it there.
    PeerSocket(const std::string& path, std::string peer)
        : m_peer(std::move(peer)), m_listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        require(bind(m_listener.getHandle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(m_listener.getHandle(), 1) == 0,
                "cannot listen");
    }

    /// Takes the agent's next connection, which then writes the text form.
    void accept()
    {
        pollfd listener{m_listener.getHandle(), POLLIN, 0};
        require(poll(&listener, 1, PATIENCE.count()) == 1, "is not called");
        const QKLHandlePtr handle(new QKLHandle(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)));
        m_pipe = makeRef<QKLNamedPipePrototype>();
        m_pipe->attach(handle, handle);
        m_pipe->setMessageType(false);
        m_pipe->setPatience(PATIENCE);
    }

    QKLNamedPipePrototype& pipe() { return *m_pipe; }

    void send(QKLMessageHolder message) { require(m_pipe->writeMessage(message.release()) == 0, "cannot write"); }
    void send(const std::string& packet) { send(fromXml(packet)); }

    /// Ends the connection, and goes on listening.
    void hangUp() { m_pipe.reset(); }

    /// Connects to itself until the backlog takes no more, and never accepts these.
    void fillBacklog()
    {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        require(getsockname(m_listener.getHandle(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
                "has no address");
        for (;;) {
            auto& filler = m_fillers.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (connect(filler.getHandle(), reinterpret_cast<sockaddr*>(&address), length) == 0)
                continue;
            require(errno == EAGAIN, "cannot be called");
            m_fillers.pop_back();
            return;
        }
    }

    void require(bool fine, const std::string& complaint) const
    {
        if (!fine)
            throw std::runtime_error("the " + m_peer + " " + complaint);
    }

private:
    static constexpr std::chrono::milliseconds PATIENCE{30'000};

    std::string m_peer;
    QKLHandle m_listener;
    Ref<QKLNamedPipePrototype> m_pipe;
    std::list<QKLHandle> m_fillers;
};

}  // namespace QKL::Test
