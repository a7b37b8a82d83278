#pragma once

#include <string>

namespace QKL {

/// An endpoint of a listener or a pipe.
struct QKLConnectivityInfo {
    QKLConnectivityInfo() = default;
    QKLConnectivityInfo(std::string protocol, std::string address, int port = 0)
        : protocol(std::move(protocol)), address(std::move(address)), port(port)
    {
    }
    QKLConnectivityInfo(const QKLConnectivityInfo&) = default;
    QKLConnectivityInfo& operator=(const QKLConnectivityInfo&) = default;
    virtual ~QKLConnectivityInfo() = default;

    bool operator==(const QKLConnectivityInfo&) const = default;

    std::string protocol;  ///< the pipe kind
    std::string address;
    int port = 0;
};

}  // namespace QKL
