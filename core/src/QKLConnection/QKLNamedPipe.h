#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

#include <string>

namespace QKL {

/// A local pipe. The address `\\.\pipe\NAME` is the Unix socket `run/NAME` in the agent's root.
class QKLNamedPipePrototype : public QKLEventLoopPipePrototype {
public:
    /// Where an agent listens for local clients.
    static constexpr const char* AGENT_ADDRESS = R"(\\.\pipe\qkagent.sock)";

    static std::string getClassName() { return "NamedPipe"; }
    /// The socket of an address. One that is a path already stays as it is.
    static std::string socketPath(std::string_view address);

    std::string getPipeType() const override { return getClassName(); }

protected:
    std::unique_ptr<QKLChannel> dial(const QKLConnectivityInfo& peer) override;
};

}  // namespace QKL
