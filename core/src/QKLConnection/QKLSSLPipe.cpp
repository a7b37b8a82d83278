// TLS pipes and their listener.
#include "QKLConnection/QKLSSLPipe.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLConnection/QKLListener.h"
#include "QKLConnection/QKLTlsChannel.h"

namespace QKL {

QKLSSLPipePrototype::QKLSSLPipePrototype(std::shared_ptr<QKLTlsIdentity> identity) : m_identity(std::move(identity)) {}

void QKLSSLPipePrototype::setTrustedFile(std::string path)
{
    m_trustedFile = std::move(path);
}

void QKLSSLPipePrototype::attach(const QKLHandlePtr& read, const QKLHandlePtr&)
{
    // One socket carries both directions, so the second handle is ignored. A null `read` removes
    // the channel.
    setChannel(read ? std::make_unique<QKLTlsChannel>(read, m_identity) : nullptr);
}

std::unique_ptr<QKLChannel> QKLSSLPipePrototype::dial(const QKLConnectivityInfo& peer)
{
    // Read anew each time, so that a peer is trusted as soon as it has been added.
    auto trusted = QKLTlsChannel::loadCertificates(
        m_trustedFile.empty() ? QKLInstanceFolders::etc().leaf("trusted.pem").toString() : m_trustedFile);
    // Without a single trusted certificate no peer could be verified, so no channel is made at
    // all.
    if (trusted.empty())
        return nullptr;
    // A port of 0 stands for the default: 0 becomes 4434, while 5000 stays 5000.
    return std::make_unique<QKLTlsChannel>(peer.address, peer.port != 0 ? peer.port : DEFAULT_PORT, std::move(trusted));
}

int QKLSSLPipePrototype::getPeerInfo(QKLConnectivityInfo& peer) const
{
    const QKLHandlePtr socket = getReadHandle();
    if (!socket || getTcpPeer(*socket, peer) != 0)
        return -1;
    peer.protocol = getPipeType();
    return 0;
}

void QKLMultiplexedListenerPrototype::setProxyAddress(const QKLConnectivityInfo& proxy)
{
    m_proxy = proxy;
}

const QKLConnectivityInfo& QKLMultiplexedListenerPrototype::getProxyAddress() const
{
    return m_proxy;
}

std::string QKLMultiplexedListenerPrototype::defaultAddress() const
{
    return "127.0.0.1";
}

int QKLMultiplexedListenerPrototype::defaultPort() const
{
    return QKLSSLPipePrototype::DEFAULT_PORT;
}

QKLHandlePtr QKLMultiplexedListenerPrototype::bindSocket(QKLConnectivityInfo& endpoint)
{
    // Loaded on each bind and before the socket is made, so a missing identity fails the bind
    // without taking the port. `makePipe` relies on this having run: it passes the identity on,
    // and pipes made earlier keep the one they were given when a later bind loads another.
    m_identity = QKLTlsIdentity::load();
    return m_identity ? bindTcpSocket(endpoint) : nullptr;
}

Ref<QKLEventLoopPipePrototype> QKLMultiplexedListenerPrototype::makePipe() const
{
    return makeRef<QKLSSLPipePrototype>(m_identity);
}

}  // namespace QKL
