#include "QKLConnection/QKLTcp.h"

#include "QKLCommon/QKLLastError.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

namespace QKL {
namespace {

/// Together more than a socket's receive buffer holds.
constexpr std::size_t DISCARD_SIZE = 16 << 10;
constexpr int MAX_DISCARDS = 512;

/// The addresses of a host, or why there are none.
struct Addresses {
    Addresses() = default;
    Addresses(const std::string& host, int port, int flags)
    {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = flags | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const bool isPort = port >= 0 && port <= std::numeric_limits<in_port_t>::max();
        const int result = isPort ? getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) : 0;
        list.reset(found);
        if (!list)
            failure = isPort ? gai_strerror(result) : "Invalid port";
    }

    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list{nullptr, freeaddrinfo};
    std::string failure;
};

/// Resolving a name can take seconds and cannot be called off, so it has a thread that nobody has to wait for.
struct Lookup {
    static std::shared_ptr<Lookup> start(const std::string& host, int port)
    {
        auto lookup = std::make_shared<Lookup>();
        lookup->addresses = Addresses(host, port, AI_NUMERICHOST);
        lookup->done = lookup->addresses.list != nullptr;
        if (lookup->done)
            return lookup;

        lookup->bell = makeHandle(eventfd(0, EFD_CLOEXEC));
        if (!lookup->bell->isValid())
            throw std::system_error(errno, std::generic_category());
        std::thread([lookup, host, port] {
            lookup->addresses = Addresses(host, port, 0);
            lookup->done = true;
            eventfd_write(lookup->bell->getHandle(), 1);
        }).detach();
        return lookup;
    }

    Addresses addresses;
    QKLHandlePtr bell;  ///< becomes readable after `done`
    std::atomic<bool> done = false;
};

void enable(const QKLHandle& socket, int level, int option)
{
    const int on = 1;
    setsockopt(socket.getHandle(), level, option, &on, sizeof on);
}

QKLHandlePtr newSocket(const addrinfo& address)
{
    return makeHandle(socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

/// Asks a socket for one of its two ends.
int readEnd(decltype(getpeername) ask, const QKLHandle& socket, QKLConnectivityInfo& end)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (ask(socket.getHandle(), address, &size) != 0 || address->sa_family == AF_UNIX ||
        getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return -1;
    end.address = host;
    end.port = std::stoi(port);
    return 0;
}

}  // namespace

QKLHandlePtr bindTcpSocket(QKLConnectivityInfo& endpoint)
{
    const Addresses addresses(endpoint.address, endpoint.port, AI_PASSIVE);
    if (!addresses.list)
        failWith(EADDRNOTAVAIL, addresses.failure);

    for (const addrinfo* address = addresses.list.get(); address; address = address->ai_next) {
        QKLHandlePtr socket = newSocket(*address);
        QKLConnectivityInfo bound;
        if (socket->isValid()) {
            enable(*socket, SOL_SOCKET, SO_REUSEADDR);
            if (bind(socket->getHandle(), address->ai_addr, address->ai_addrlen) == 0 &&
                readEnd(getsockname, *socket, bound) == 0) {
                endpoint.port = bound.port;
                return socket;
            }
        }
        failWith(errno);
    }
    return nullptr;
}

int getTcpPeer(const QKLHandle& socket, QKLConnectivityInfo& peer)
{
    return readEnd(getpeername, socket, peer);
}

struct QKLTcpChannel::Dialing {
    std::string host;
    int port = 0;
    std::shared_ptr<Lookup> lookup;
    const addrinfo* address = nullptr;  ///< the one being tried
    QKLHandlePtr socket;
};

QKLTcpChannel::QKLTcpChannel(QKLHandlePtr accepted) : QKLChannel(std::move(accepted))
{
    enable(*readHandle(), IPPROTO_TCP, TCP_NODELAY);
}

QKLTcpChannel::QKLTcpChannel(std::string host, int port) : m_dialing(std::make_unique<Dialing>())
{
    m_dialing->host = std::move(host);
    m_dialing->port = port;
}

QKLTcpChannel::~QKLTcpChannel() = default;

QKLChannel::Setup QKLTcpChannel::advance()
{
    if (!m_dialing)
        return Setup::Done;
    if (m_dialing->address)
        return connectNext();

    try {
        if (!m_dialing->lookup)
            m_dialing->lookup = Lookup::start(m_dialing->host, m_dialing->port);
    } catch (const std::system_error& error) {
        return fail(error.code().value(), formatText("Cannot resolve %s: %s", peerName(), error.what()));
    }

    const Lookup& lookup = *m_dialing->lookup;
    if (!lookup.done) {
        setHandle(lookup.bell);
        return Setup::WantsRead;
    }
    m_dialing->address = lookup.addresses.list.get();
    if (!m_dialing->address)
        return fail(EHOSTUNREACH, formatText("Cannot resolve %s: %s", peerName(), lookup.addresses.failure));
    return connectNext();
}

QKLChannel::Setup QKLTcpChannel::connectNext()
{
    int code = 0;
    for (const addrinfo*& address = m_dialing->address; address; address = address->ai_next) {
        QKLHandlePtr& socket = m_dialing->socket;
        if (!socket)
            socket = newSocket(*address);

        // Asked again, `connect` tells how the attempt under way has turned out.
        const bool connected =
            socket->isValid() && connect(socket->getHandle(), address->ai_addr, address->ai_addrlen) == 0;
        code = connected ? EISCONN : errno;
        setHandle(socket);
        if (code == EINPROGRESS || code == EALREADY)
            return Setup::WantsWrite;
        if (code == EISCONN) {
            enable(*socket, IPPROTO_TCP, TCP_NODELAY);
            m_dialing.reset();
            return Setup::Done;
        }
        socket.reset();
    }
    return fail(code, formatText("Cannot connect to %s: %s", peerName(), formatWin32Error(code)));
}

void QKLTcpChannel::hangUp()
{
    if (m_dialing)
        return;
    // Closing over unread input would reset the connection, and with it our last words that are still on the way.
    char discarded[DISCARD_SIZE];
    for (int chunks = 0; chunks < MAX_DISCARDS && QKLChannel::receive(discarded, sizeof discarded) > 0; ++chunks) {
    }
    QKLChannel::hangUp();
}

std::string QKLTcpChannel::peerName() const
{
    if (m_dialing)
        return formatText("%s:%d", m_dialing->host, m_dialing->port);
    QKLConnectivityInfo peer;
    return getTcpPeer(*readHandle(), peer) == 0 ? formatText("%s:%d", peer.address, peer.port) : "a peer that is gone";
}

}  // namespace QKL
