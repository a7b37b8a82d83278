// Named pipes and their listener, on Unix sockets.
#include "QKLConnection/QKLNamedPipe.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLListener.h"

#include <boost/smart_ptr/make_shared.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace QKL {
namespace {

constexpr std::string_view PIPE_PREFIX = R"(\\.\pipe\)";

// Answers -1 with errno set on failure. Being non-blocking, a connect to a full backlog fails with
// EAGAIN instead of holding up the thread.
int newSocket()
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

/// Binds or connects; 0, or -1 with errno set. A path too long for a socket address is reached through a
/// descriptor of its folder.
int callAt(decltype(::connect) call, int socket, const std::string& path)
{
    // Zeroed, so the name copied in below ends in a null byte. That is why a name must be shorter
    // than `sun_path`, not just as long.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;

    const std::size_t slash = path.rfind('/');
    const bool detour = path.size() >= sizeof address.sun_path && slash != std::string::npos;
    const QKLHandle folder(detour ? open(path.substr(0, slash + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : QKLHandle::INVALID);
    if (detour && !folder.isValid())
        return -1;

    // With the folder open as descriptor 7, a long path that ends in `/x.sock` becomes
    // `/proc/self/fd/7/x.sock`. The descriptor has to stay open until the call returns.
    const std::string name = detour ? formatText("/proc/self/fd/%d%s", folder.getHandle(), path.substr(slash)) : path;
    if (name.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name.copy(address.sun_path, name.size());
    return call(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

/// Connects to a listener, and asks again while its backlog is full.
class UnixChannel final : public QKLChannel {
public:
    explicit UnixChannel(std::string path) : m_path(std::move(path)) {}

private:
    Setup advance() override
    {
        // Made on the first attempt and kept for the later ones. If that fails, the test below
        // skips the connect, and errno still tells why.
        if (!readHandle())
            setHandle(makeHandle(newSocket()));
        if (readHandle()->isValid() && callAt(::connect, readHandle()->getHandle(), m_path) == 0)
            return Setup::Done;
        const int code = errno;
        if (code == EAGAIN)
            return Setup::WantsRetry;
        return fail(code, formatText("Cannot connect to %s: %s", m_path, formatWin32Error(code)));
    }

    const std::string m_path;
};

/// A socket file that a dead process left behind.
bool isStale(const std::string& path)
{
    struct stat file {};
    // Anything but a socket is left alone, even a symbolic link to one, so that binding fails
    // rather than deletes a file of another kind.
    if (lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode))
        return false;
    const QKLHandle probe(newSocket());
    // Only a refusal proves that nobody listens. A full backlog gives EAGAIN, which means that the
    // owner is alive.
    return callAt(::connect, probe.getHandle(), path) != 0 && errno == ECONNREFUSED;
}

/// A listening socket that takes its file with it, unless another has taken the name over.
class SocketFile final : public QKLHandle {
public:
    explicit SocketFile(std::string path) : QKLHandle(newSocket()), m_path(std::move(path)) {}
    ~SocketFile() override
    {
        // The inode is 0 unless `bind` succeeded, so a failed attempt never removes the file of
        // another listener.
        if (m_inode != 0 && m_inode == inode())
            unlink(m_path.c_str());
    }

    /// 0, or -1 with errno set.
    int bind()
    {
        // Set before binding, because Linux gives the new file the mode of the socket: there is no
        // moment at which it is open to others.
        if (!isValid() || fchmod(getHandle(), PRIVATE_FILE_MODE) != 0)
            return -1;
        if (isStale(m_path))
            unlink(m_path.c_str());
        if (callAt(::bind, getHandle(), m_path) != 0)
            return -1;
        // Remembers which file is ours, for the destructor to compare with what then bears the
        // name.
        m_inode = inode();
        return 0;
    }

private:
    ino_t inode() const
    {
        struct stat file {};
        return lstat(m_path.c_str(), &file) == 0 ? file.st_ino : 0;
    }

    const std::string m_path;
    ino_t m_inode = 0;
};

}  // namespace

std::string QKLNamedPipePrototype::socketPath(std::string_view address)
{
    // `\\.\pipe\qkagent.sock` loses its prefix and becomes the leaf `qkagent.sock` of the run
    // folder.
    if (!address.starts_with(PIPE_PREFIX))
        return std::string(address);
    return QKLInstanceFolders::run().leaf(address.substr(PIPE_PREFIX.size()));
}

std::unique_ptr<QKLChannel> QKLNamedPipePrototype::dial(const QKLConnectivityInfo& peer)
{
    // Without an address it dials the agent itself.
    return std::make_unique<UnixChannel>(socketPath(peer.address.empty() ? AGENT_ADDRESS : peer.address));
}

std::string QKLNamedPipeListenerPrototype::defaultAddress() const
{
    return QKLNamedPipePrototype::AGENT_ADDRESS;
}

QKLHandlePtr QKLNamedPipeListenerPrototype::bindSocket(QKLConnectivityInfo& endpoint)
{
    // The file lives as long as this handle: it goes when the last holder of the returned pointer
    // lets go.
    const auto socket = boost::make_shared<SocketFile>(QKLNamedPipePrototype::socketPath(endpoint.address));
    if (socket->bind() == 0)
        return socket;
    failWith(errno);
    return nullptr;
}

Ref<QKLEventLoopPipePrototype> QKLNamedPipeListenerPrototype::makePipe() const
{
    return makeRef<QKLNamedPipePrototype>();
}

}  // namespace QKL
