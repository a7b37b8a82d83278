#pragma once

#include "QKLControl/system/QKLServiceController.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <optional>
#include <string>

namespace QKL {

/// The shares and services of one Windows host, for the length of one distribution. Unless it says otherwise, an
/// operation answers 0, or -1 with the last error and its text set.
class RemoteConnection : private noncopyable {
public:
    explicit RemoteConnection(const QKLConnectionInfo& target);
    /// Leaves no info file on the host, and disconnects.
    ~RemoteConnection();

    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    /// With its two leading backslashes.
    const std::string& host() const { return m_host; }

    int connect();
    /// Null, with the last error text set, when it cannot be opened.
    SC_HandlePtr openService(const std::string& name);
    /// Copies the distribution to the host and sees its setup program through, whose progress goes to `handler`.
    /// That program may be silent for as long as `patience`; 0 sets no limit.
    int installDistribution(QKLRequestHandlerPrototype& handler, std::chrono::seconds patience);

    /// Copies a file, or a folder with all in it; without a target, removes it. Either may lie on a share.
    int copyOrRemoveTree(const std::string& source, const std::optional<std::string>& target);

private:
    enum class Share { Connect, Disconnect };

    int connectShare(std::string_view share, Share action);
    int locate(const std::string& path, std::string& localPath) const;
    int copyToAdminShare(const std::string& path);
    int copyOrRemoveEntries(const std::string& source, const std::string& folder,
                            const std::optional<std::string>& target);
    std::string infoFile() const;
    void removeInfoFile();

    SC_HandlePtr own(QKLRemoteHosts::Handle handle) const;
    /// Replaces a service of that name, and starts the new one.
    int createService(const std::string& name, const std::string& displayName, const std::string& binaryPath);

    int runSetup(QKLRequestHandlerPrototype& handler, std::chrono::seconds patience);
    int connectSetupPipe(int tries, std::chrono::milliseconds interval);
    /// -1 when the pipe cannot be opened. `failure` stays empty only when the program reports success.
    int readSetupPipe(std::string& failure, QKLRequestHandlerPrototype& handler, std::chrono::seconds patience);

    const std::shared_ptr<QKLRemoteHosts> m_hosts = QKLRemoteHosts::get();
    const std::string m_user;
    const std::string m_password;
    const std::string m_host;
    bool m_connected = false;
    QKLHandlePtr m_setupPipe;
};

/// Writes what the setup program needs to know into a private file of this host's file system; 0, or -1 with the last
/// error and its text set.
int writeInfoFile(const std::string& path, std::string_view user, std::string_view password, std::string_view package);

}  // namespace QKL
