#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLWindows.h"
#include "QKLControl/system/QKLRemoteHosts.h"
#include "support/TestRoot.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace QKL::Test {

/// A Windows host: a folder for its system share, a table of services, and the pipe of the setup program. A test
/// prepares it before a distribution and looks at it afterwards.
class SimulatedHost : public QKLRemoteHosts {
public:
    static constexpr const char* AGENT = "r2uvoraz";
    static constexpr const char* SETUP = "QKLRemoteSetup";
    static constexpr const char* INFO_FILE = "distribution/info_file.txt";

    struct Service {
        bool running = false;
        std::string description = {};      ///< display name and image path
        std::deque<Status> onItsWay = {};  ///< what the next queries answer
        bool deleted = false;
    };

    TemporaryFolder systemFolder;
    std::map<std::string, Service> services;
    /// The results of the next calls of an operation; a 0 lets one pass.
    std::map<std::string, std::deque<int>> failures;
    /// What the setup program writes, chunk by chunk, before it ends.
    std::vector<std::string> setupSays = {"OK!"};
    bool setupHangs = false;

    std::vector<std::string> logins;  ///< share, account and password of each attempt
    std::vector<QKLClock::TimePoint> queries;
    std::string infoSeenBySetup;
    std::filesystem::perms infoPermissions{};
    std::atomic<bool> disconnected = false;

    bool hasInfoFile() const { return std::filesystem::is_regular_file(systemFolder / INFO_FILE); }
    bool isReleased() const { return m_shares.empty() && m_handles.empty(); }

    int connectShare(const std::string& share, const std::string& account, const std::string& password) override
    {
        logins.push_back(share + " " + account + " " + password);
        if (const int error = failure("connectShare"))
            return error;
        m_shares.insert(share);
        m_host = share.substr(0, share.rfind('\\'));
        return 0;
    }

    int disconnectShare(const std::string& share) override
    {
        m_shares.erase(share);
        disconnected = m_shares.empty();
        return 0;
    }

    int locate(const std::string& name, std::string& localPath) override
    {
        const std::string share = m_host + R"(\ADMIN$)";
        if (!m_shares.contains(share) || !name.starts_with(share))
            return EACCES;
        localPath = systemFolder.path() + name.substr(share.size());
        std::ranges::replace(localPath, '\\', '/');
        return 0;
    }

    int waitForPipe(const std::string& name, std::chrono::milliseconds) override
    {
        return m_pipe && name == m_host + R"(\pipe\qklsetup_pipe)" ? failure("waitForPipe") : ENOENT;
    }

    int openPipe(const std::string&, QKLHandlePtr& pipe) override
    {
        pipe = std::exchange(m_pipe, nullptr);
        return failure("openPipe");
    }

    int openManager(const std::string& host, Handle& manager) override
    {
        return m_shares.contains(host + R"(\IPC$)") ? open("openManager", {}, manager) : EACCES;
    }

    int openService(Handle, const std::string& name, Handle& service) override
    {
        return services.contains(name) ? open("openService", name, service) : ServiceError::DoesNotExist;
    }

    int createService(Handle, const std::string& name, const std::string& displayName, const std::string& imagePath,
                      Handle& service) override
    {
        if (!services.emplace(name, Service{false, displayName + ": " + imagePath}).second)
            return EEXIST;
        return open("createService", name, service);
    }

    int startService(Handle service) override
    {
        if (const int error = failure("startService"))
            return error;
        if (std::exchange(at(service).running, true))
            return ServiceError::AlreadyRunning;
        if (m_handles.at(service) == SETUP)
            runSetupProgram();
        return 0;
    }

    int stopService(Handle service) override
    {
        return std::exchange(at(service).running, false) ? 0 : ServiceError::NotActive;
    }

    int deleteService(Handle service) override
    {
        at(service).deleted = true;
        return 0;
    }

    int queryService(Handle service, Status& status) override
    {
        queries.push_back(QKLClock::now());
        status = {at(service).running ? State::Running : State::Stopped};
        if (auto& steps = at(service).onItsWay; !steps.empty()) {
            status = steps.front();
            steps.pop_front();
        }
        return failure("queryService");
    }

    int closeHandle(Handle handle) override
    {
        const auto found = services.find(m_handles.at(handle));
        if (found != services.end() && found->second.deleted && !found->second.running &&
            found->second.onItsWay.empty())
            services.erase(found);
        m_handles.erase(handle);
        return 0;
    }

private:
    Service& at(Handle service) { return services.at(m_handles.at(service)); }

    int failure(const std::string& operation)
    {
        auto& results = failures[operation];
        if (results.empty())
            return 0;
        const int result = results.front();
        results.pop_front();
        return result;
    }

    int open(const std::string& operation, const std::string& name, Handle& handle)
    {
        if (const int error = failure(operation))
            return error;
        handle = ++m_lastHandle;
        m_handles[handle] = name;
        return 0;
    }

    void runSetupProgram()
    {
        infoSeenBySetup = readFile(systemFolder / INFO_FILE).value_or("");
        infoPermissions = std::filesystem::status(systemFolder / INFO_FILE).permissions();

        // This kind of socket keeps the chunks apart.
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("cannot make the setup pipe");
        m_pipe = makeHandle(ends[0]);
        m_setupEnd = makeHandle(ends[1]);
        for (const auto& chunk : setupSays)
            send(ends[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (!setupHangs)
            m_setupEnd.reset();
    }

    std::string m_host;
    std::set<std::string> m_shares;
    std::map<Handle, std::string> m_handles;  ///< the name of each one's service; none for a manager
    Handle m_lastHandle = 0;
    QKLHandlePtr m_pipe;
    QKLHandlePtr m_setupEnd;
};

}  // namespace QKL::Test
