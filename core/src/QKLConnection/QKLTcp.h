// TCP sockets, for TLS to run on.
#pragma once

#include "QKLConnection/QKLChannel.h"
#include "QKLCore/QKLConnectivityInfo.h"

#include <memory>

struct addrinfo;

namespace QKL {

/// A socket bound to `endpoint`, whose port it fills in; null, with errno and the last error text set, on failure.
QKLHandlePtr bindTcpSocket(QKLConnectivityInfo& endpoint);
/// Fills in the address and port of a connected socket's other end; 0 or -1.
int getTcpPeer(const QKLHandle& socket, QKLConnectivityInfo& peer);

/// A TCP connection: an accepted one, or one that is made by trying a host's addresses in turn.
class QKLTcpChannel : public QKLChannel {
public:
    explicit QKLTcpChannel(QKLHandlePtr accepted);
    QKLTcpChannel(std::string host, int port);
    ~QKLTcpChannel() override;

    void hangUp() override;

protected:
    Setup advance() override;
    /// The other end as "host:port", for error texts.
    std::string peerName() const;

private:
    struct Dialing;

    Setup connectNext();

    std::unique_ptr<Dialing> m_dialing;  ///< until it is connected
};

}  // namespace QKL
