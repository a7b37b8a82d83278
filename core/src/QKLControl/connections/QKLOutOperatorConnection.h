#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"

namespace QKL {

/// The calling end of a link to another agent. Requests and start-up events go out; what comes back is never a
/// request, whatever it claims. Once a login has gone out, the other agent is heard with nothing but its greeting
/// until it has answered that.
class QKLOutOperatorConnectionPrototype : public QKLOperatorConnectionPrototype {
public:
    using QKLOperatorConnectionPrototype::QKLOperatorConnectionPrototype;

    /// It posts none of this thread's events, which would seem to come from the other agent.
    void initAll() override { init(); }
    /// For a link that does not log in, as one into a child environment: a login that passes through it is a client's,
    /// and its answer holds up nothing else that the other agent sends.
    void skipLogin() { m_loginSent = true; }
    int processSpecial(QKLMessage* message, bool fromSystem) override;
    std::string getLogFilePrefix() override { return "[out]"; }

protected:
    /// The destination of the other agent's greeting, which it sends before anything else.
    static constexpr std::string_view GREETING_TARGET = "agent";

    /// Connects the pipe, which knows its peer. When that fails at once, the connection is closed on return.
    void initInternal() override;
    int handleIncomingInternal(QKLMessage* message) override;
    int arrangePacketHeader(QKLMessage* packet) override;
    /// `PASS` for what the other agent is to get, else `REJECT`.
    static int filterSubscriptionMsgs(const QKLMessage* message);
    bool answersForFarSide() const override { return true; }

private:
    bool m_loginSent = false;
    std::string m_awaitedLogin;  ///< the id of the login, until the other agent has answered it
};

}  // namespace QKL
