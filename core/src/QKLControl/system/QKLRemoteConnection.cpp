// The shares and services of a remote host. The installation over them is in QKLRemoteSetup.cpp.
#include "QKLControl/system/QKLRemoteConnection.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLCommon/QKLWindows.h"
#include "QKLConnection/QKLChannel.h"

#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace QKL {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HOST_PREFIX = R"(\\)";
constexpr std::string_view IPV6_SUFFIX = ".ipv6-literal.net";
constexpr std::string_view IPC_SHARE = "IPC$";
constexpr std::string_view ADMIN_SHARE = "ADMIN$";
/// In wide characters, the one that ends the path among them.
constexpr std::size_t MAX_PATH = 260;
constexpr std::chrono::milliseconds PIPE_PATIENCE{5000};

bool isRemote(std::string_view path)
{
    return path.starts_with(HOST_PREFIX);
}

std::string below(const std::string& folder, std::string_view name)
{
    return folder + (isRemote(folder) ? '\\' : '/') + std::string(name);
}

bool namesDomain(std::string_view user)
{
    return user.find('\\') != std::string_view::npos;
}

std::string userOf(const QKLAuthName& login)
{
    return login.domain.empty() || namesDomain(login.name) ? login.name : login.domain + '\\' + login.name;
}

std::string hostOf(std::string address)
{
    if (QKLIPv6::isResembling(address)) {
        std::ranges::replace(address, ':', '-');
        address += IPV6_SUFFIX;
    }
    return std::string(HOST_PREFIX) + address;
}

int checkLength(const std::string& path)
{
    if (mbsToWcs(path).size() < MAX_PATH)
        return 0;
    return failWith(ENAMETOOLONG, formatText("The path exceeds the limit of %zu characters: %s", MAX_PATH, path));
}

int resultOf(int error)
{
    return error == 0 ? 0 : failWith(error);
}

}  // namespace

RemoteConnection::RemoteConnection(const QKLConnectionInfo& target)
    : m_user(userOf(target.login)), m_password(target.password), m_host(hostOf(target.address))
{
}

RemoteConnection::~RemoteConnection()
{
    m_setupPipe.reset();
    if (!m_connected)
        return;

    removeInfoFile();
    connectShare(IPC_SHARE, Share::Disconnect);
    connectShare(ADMIN_SHARE, Share::Disconnect);
}

int RemoteConnection::connect()
{
    // A separator would let the address choose the share and the folder; "." and "?" stand for this host's devices.
    const std::string name = m_host.substr(HOST_PREFIX.size());
    if (!isPlainName(name) || name == "?")
        return failWith(EINVAL, "The address must name a host, and hold no path separator");
    if (checkLength(below(m_host, ADMIN_SHARE)) != 0 || resultOf(connectShare(IPC_SHARE, Share::Connect)) != 0)
        return -1;

    if (const int error = connectShare(ADMIN_SHARE, Share::Connect)) {
        connectShare(IPC_SHARE, Share::Disconnect);
        return failWith(error);
    }
    m_connected = true;
    return 0;
}

/// 0 or the system's error code.
int RemoteConnection::connectShare(std::string_view share, Share action)
{
    const std::string name = below(m_host, share);
    if (action == Share::Disconnect)
        return m_hosts->disconnectShare(name);

    const std::string account = namesDomain(m_user) ? m_user : m_host.substr(HOST_PREFIX.size()) + '\\' + m_user;
    const auto attempt = [&] { return m_hosts->connectShare(name, account, m_password); };
    return attempt() == 0 ? 0 : attempt();
}

int RemoteConnection::locate(const std::string& path, std::string& localPath) const
{
    if (checkLength(path) != 0)
        return -1;
    localPath = path;
    return isRemote(path) ? resultOf(m_hosts->locate(path, localPath)) : 0;
}

int RemoteConnection::copyToAdminShare(const std::string& path)
{
    return copyOrRemoveTree(path, below(below(m_host, ADMIN_SHARE), fs::path(path).filename().string()));
}

int RemoteConnection::copyOrRemoveTree(const std::string& source, const std::optional<std::string>& target)
{
    std::string from;
    std::string to;
    if (locate(source, from) != 0 || (target && locate(*target, to) != 0))
        return -1;

    std::error_code error;
    const bool isFolder = fs::is_directory(target ? fs::status(from, error) : fs::symlink_status(from, error));
    if (!error && target && isFolder)
        fs::create_directory(to, error);
    if (error)
        return failWith(error.value());
    if (isFolder && copyOrRemoveEntries(source, from, target) != 0)
        return -1;

    if (!target)
        fs::remove(from, error);
    else if (!isFolder)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return resultOf(error.value());
}

/// `folder` is where `source` shows in this host's file system.
int RemoteConnection::copyOrRemoveEntries(const std::string& source, const std::string& folder,
                                          const std::optional<std::string>& target)
{
    const OpenDir entries(folder, false);
    if (!entries)
        return failWith(errno);

    for (const auto& entry : entries) {
        // A backslash is a letter here, and a separator there.
        if (!isPlainName(entry.name))
            return failWith(EINVAL, formatText("The name %s holds a path separator", entry.name));
        const auto copy = target ? std::optional(below(*target, entry.name)) : std::nullopt;
        if (copyOrRemoveTree(below(source, entry.name), copy) != 0)
            return -1;
    }
    return 0;
}

SC_HandlePtr RemoteConnection::own(QKLRemoteHosts::Handle handle) const
{
    return boost::make_shared<SC_Handle>(m_hosts, handle);
}

SC_HandlePtr RemoteConnection::openService(const std::string& name)
{
    QKLRemoteHosts::Handle handle{};
    if (const int refusal = m_hosts->openManager(m_host, handle)) {
        setErrorMessage("Failed to connect to service control manager on '%S': %s", m_host, formatWin32Error(refusal));
    } else {
        const SC_Handle manager(m_hosts, handle);
        const int error = m_hosts->openService(manager.get(), name, handle);
        if (error == 0)
            return own(handle);
        setErrorMessage("Failed to open service '%S': %s", name, formatWin32Error(error));
    }
    QKL_LOG(Error, "[%s] %s", QKL_FUNCTION, getErrorMessage());
    return nullptr;
}

int RemoteConnection::createService(const std::string& name, const std::string& displayName,
                                    const std::string& binaryPath)
{
    QKLRemoteHosts::Handle handle{};
    if (const int error = m_hosts->openManager(m_host, handle))
        return failWith(error);
    const SC_Handle manager(m_hosts, handle);

    if (m_hosts->openService(manager.get(), name, handle) == 0) {
        ServiceController earlier(own(handle));
        earlier.stop();
        earlier.remove();
    }
    if (const int error =
            m_hosts->createService(manager.get(), name, displayName, "%SystemRoot%\\" + binaryPath, handle))
        return failWith(error);
    return resultOf(ServiceController(own(handle)).start());
}

int RemoteConnection::connectSetupPipe(int tries, std::chrono::milliseconds interval)
{
    const std::string name = formatText(R"(%s\pipe\%s)", m_host, "qklsetup_pipe");
    if (checkLength(name) != 0)
        return -1;

    int error = ENOENT;
    for (; tries > 0; --tries) {
        error = m_hosts->waitForPipe(name, PIPE_PATIENCE);
        if (error == 0)
            return resultOf(m_hosts->openPipe(name, m_setupPipe));
        QKLClock::sleepFor(interval);
    }
    return failWith(error);
}

}  // namespace QKL
