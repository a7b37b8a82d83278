// Sockets and frames for the relay and the load generator, which must owe nothing of their speed to the library.
// A frame is a binary packet: one marking byte, the length of the rest as four bytes big-endian, and the rest.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace QKL::Bench {

inline void require(bool succeeded, const char* call)
{
    if (!succeeded)
        throw std::system_error(errno, std::generic_category(), call);
}

struct SocketAddress : sockaddr_un {
    explicit SocketAddress(const std::string& path) : sockaddr_un{AF_UNIX, {}}
    {
        path.copy(sun_path, sizeof sun_path - 1);
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(this); }
};

inline void sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        require(sent > 0, "send");
        bytes.remove_prefix(sent);
    }
}

/// Bytes that wait to be cut into frames. What is taken out stays valid until more come in.
class Inbox {
public:
    /// Reads once; false at the end of the input.
    bool receive(int socket)
    {
        char chunk[64 << 10];
        const ssize_t size = recv(socket, chunk, sizeof chunk, 0);
        if (size > 0)
            append({chunk, static_cast<std::size_t>(size)});
        return size > 0;
    }

    void append(std::string_view bytes)
    {
        if (m_taken >= m_bytes.size() - m_taken)
            m_bytes.erase(0, std::exchange(m_taken, 0));
        m_bytes.append(bytes);
    }

    /// Empty until a whole one is there.
    std::string_view takeFrame()
    {
        constexpr std::size_t PREFIX = 5;
        const std::string_view bytes = std::string_view(m_bytes).substr(m_taken);
        if (bytes.size() < PREFIX)
            return {};
        std::uint32_t rest = 0;
        std::memcpy(&rest, bytes.data() + 1, sizeof rest);
        const std::size_t length = PREFIX + ntohl(rest);
        if (bytes.size() < length)
            return {};
        m_taken += length;
        return bytes.substr(0, length);
    }

private:
    std::string m_bytes;
    std::size_t m_taken = 0;
};

}  // namespace QKL::Bench
