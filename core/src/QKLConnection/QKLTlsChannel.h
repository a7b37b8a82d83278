#pragma once

#include "QKLConnection/QKLOpenSSL.h"
#include "QKLConnection/QKLTcp.h"

#include <vector>

namespace QKL {

/// The certificate and key that an accepting side shows.
class QKLTlsIdentity {
public:
    /// The agent's own; null, with errno and the last error text set, when they cannot be used.
    static std::shared_ptr<QKLTlsIdentity> load();

private:
    friend class QKLTlsChannel;

    OpenSSLPtr<SSL_CTX> m_context;
};

/// TLS over TCP. Agents have self-signed certificates and no stable names, so a peer is trusted when it shows the
/// very certificate that was pinned for it, and proves that it has the key.
class QKLTlsChannel final : public QKLTcpChannel {
public:
    using Certificates = std::vector<OpenSSLPtr<X509>>;

    /// None, with errno and the last error text set, when the file has none.
    static Certificates loadCertificates(const std::string& path);

    /// The accepting side. Without an identity it shows the agent's.
    QKLTlsChannel(QKLHandlePtr accepted, std::shared_ptr<QKLTlsIdentity> identity);
    /// The connecting side.
    QKLTlsChannel(std::string host, int port, Certificates trusted);

    std::int64_t receive(char* buffer, std::size_t size) override;
    std::int64_t send(std::string_view bytes) override;
    void hangUp() override;
    /// The closing notice of TLS first, and then the end of the TCP stream.
    int endOutput() override;

private:
    static SSL_CTX* connectingContext();
    static const BIO_METHOD* socketMethod();
    static int verifyPeer(X509_STORE_CTX* verification, void*);

    Setup advance() override;
    bool startSession();
    int explainFailure(int result);

    const bool m_accepting;
    std::shared_ptr<QKLTlsIdentity> m_identity;
    Certificates m_trusted;
    OpenSSLPtr<SSL> m_session;
    int m_socketError = 0;
    bool m_failed = false;
};

}  // namespace QKL
