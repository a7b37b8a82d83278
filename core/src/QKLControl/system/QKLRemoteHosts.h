#pragma once

#include "QKLCore/QKLHandle.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace QKL {

/// The network shares and service managers of Windows hosts. This class reaches none: it answers `ENOTSUP` to
/// everything. One that does derives from it, and is called on several threads at once.
///
/// A result is 0, an errno value or a `ServiceError`. Names are UTF-8, in the form `\\host\share\folder\file`.
class QKLRemoteHosts {
public:
    /// An open service manager or service.
    using Handle = std::intptr_t;

    enum class State { Stopped, StartPending, Running, StopPending };
    struct Status {
        State state = State::Stopped;
        std::uint32_t checkPoint = 0;          ///< grows while a pending service gets on
        std::chrono::milliseconds waitHint{};  ///< how long it may take to grow
    };

    /// Those of the process. Any thread.
    static std::shared_ptr<QKLRemoteHosts> get();
    static void set(std::shared_ptr<QKLRemoteHosts> hosts);

    virtual ~QKLRemoteHosts() = default;

    virtual int connectShare(const std::string& share, const std::string& account, const std::string& password);
    /// Also when files are open on it.
    virtual int disconnectShare(const std::string& share);
    /// Where a file or folder of a connected share shows in this host's file system. It need not exist.
    virtual int locate(const std::string& name, std::string& localPath);

    /// Waits until a pipe is free to be opened.
    virtual int waitForPipe(const std::string& name, std::chrono::milliseconds patience);
    virtual int openPipe(const std::string& name, QKLHandlePtr& pipe);

    // Handles give all access.
    virtual int openManager(const std::string& host, Handle& manager);
    virtual int openService(Handle manager, const std::string& name, Handle& service);
    /// One that is started on demand, as a process of its own under the local system account.
    virtual int createService(Handle manager, const std::string& name, const std::string& displayName,
                              const std::string& imagePath, Handle& service);
    virtual int startService(Handle service);
    virtual int stopService(Handle service);
    /// The service is gone once its last handle is closed.
    virtual int deleteService(Handle service);
    virtual int queryService(Handle service, Status& status);
    virtual int closeHandle(Handle handle);
};

}  // namespace QKL
