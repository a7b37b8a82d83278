#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

#include <string>

namespace QKL {

class QKLTlsIdentity;

/// TLS 1.2 or later over TCP. An accepted pipe shows `etc/agent.pem`; an outgoing one verifies its peer against
/// `etc/trusted.pem` before it writes anything.
class QKLSSLPipePrototype : public QKLEventLoopPipePrototype {
public:
    static constexpr int DEFAULT_PORT = 4434;

    static std::string getClassName() { return "SSL"; }

    /// Pipes that one listener accepts share its `identity`; without one, `attach` loads the agent's.
    explicit QKLSSLPipePrototype(std::shared_ptr<QKLTlsIdentity> identity = nullptr);

    /// Verifies the peer against this file instead.
    void setTrustedFile(std::string path);

    /// Takes an accepted TCP socket, given as both handles.
    void attach(const QKLHandlePtr& read, const QKLHandlePtr& write) override;
    int getPeerInfo(QKLConnectivityInfo& peer) const override;
    std::string getPipeType() const override { return getClassName(); }

protected:
    std::unique_ptr<QKLChannel> dial(const QKLConnectivityInfo& peer) override;

private:
    std::shared_ptr<QKLTlsIdentity> m_identity;
    std::string m_trustedFile;
};

/// Makes a fresh key and a self-signed certificate, both private to the owner; 0, or -1 with the last error text set.
int generateCertificate(const std::string& commonName, const std::string& certificateFile, const std::string& keyFile);

}  // namespace QKL
