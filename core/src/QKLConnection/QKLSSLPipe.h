#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

#include <string>

namespace QKL {

/// TLS 1.2 or later over TCP. An accepted pipe shows `etc/agent.pem`; an outgoing one verifies its peer against
/// `etc/trusted.pem` before it writes anything.
class QKLSSLPipePrototype : public QKLEventLoopPipePrototype {
public:
    static constexpr int DEFAULT_PORT = 4434;

    static std::string getClassName() { return "SSL"; }

    /// Verifies the peer against this file instead.
    void setTrustedFile(std::string path);

    std::string getPipeType() const override { return getClassName(); }
};

/// Makes a fresh key and a self-signed certificate, both private to the owner; 0, or -1 with the last error text set.
int generateCertificate(const std::string& commonName, const std::string& certificateFile, const std::string& keyFile);

}  // namespace QKL
