// A client's connection is the agent's security boundary: the director and every operator trust the origin and
// the token of whatever comes out of it.
//
// It greets, turns the client's login into a request to the session manager, and parks whatever else arrives
// until the answer is there. A parked packet then comes through `send` a second time. From there on each request
// leaves with exactly one origin, one token and at most one session, all written or checked here.
#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"
#include "QKLRequest/QKLErrorData.h"

#include <memory>
#include <optional>

namespace QKL {

class QKLSubscriptionFilters;

/// The connection of a network client, or of another agent that calls this one.
class QKLInOperatorConnectionPrototype : public QKLOperatorConnectionPrototype {
public:
    QKLInOperatorConnectionPrototype(const std::string& id, const Ref<QKLEventLoopPipePrototype>& pipe, int messageMode,
                                     const std::string& session);
    ~QKLInOperatorConnectionPrototype() override;

    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override;
    /// Keeps only the settings that a connection reads.
    void setConfiguration(const QKLMessage* configuration) override;
    int reconfigure() override;
    int close() override;
    std::string getLogFilePrefix() override;

protected:
    void initInternal() override;
    int handleIncomingInternal(QKLMessage* message) override;
    int arrangePacketHeader(QKLMessage* packet) override;
    int add2WaitingMsgs(QKLMessage* packet, const QKLSessionID& key) override;

    /// Makes the login request for a client's first packet, and `token` the one that it builds on. Returns the
    /// cursor on the request's `login`; nothing, and no request, when the packet is no login.
    virtual std::optional<QKLMessageIterator> fillLoginMsg(QKLMessageIterator* packet, QKLToken& token);
    QKLMessageIterator createLoginMsg() { return newSessionRequest(); }

private:
    class LogonTimeoutKiller;
    class DeferredErrorSender;

    static constexpr int DEFAULT_PIPE_LOGIN_TIMEOUT = 30;
    static constexpr int DEFAULT_BAD_PASSWORD_TIMEOUT = 3;
    /// How many logins, and how many realm requests before the login, a connection gets.
    static constexpr int MAX_COUNTER = 1;

    /// The system command `command`, when the packet is one.
    static std::optional<QKLMessageIterator> ownCommand(const QKLMessageIterator& packet, Tag command);
    bool isLocal() const;

    // Before there is a session.
    int answerRealms(const QKLMessage& packet);
    int startLogin(QKLMessage& packet);
    void awaitAnswer(const QKLMessage& packet, const std::string& key);
    void updateReading();

    // With a session.
    int checkAuth(QKLMessageIterator* packet);
    int checkRequestSession(QKLMessage& packet, QKLToken& token);
    int checkRequestToken(const QKLMessage& packet, QKLToken& token) const;
    std::optional<QKLToken> impersonate(const QKLToken& presented) const;
    bool speaksFor(const QKLEID& environment, WellKnown role) const;
    bool hasFullAccess() const;
    int deny(std::string_view reason) const;
    void generatePass(QKLMessage* packet, QKLMessageIterator* command);

    // Messages for the client.
    void applyConfiguration(const QKLMessage& request);
    int filterSubscription(QKLMessage* message);
    void loadSubscriptionFilters();
    void handleSessionReply(const QKLMessage& answer, const std::string& key);
    void openSession(const QKLMessageIterator& answer);
    void processWaitingMessages(const std::string& key, const QKLMessage& answer);

    // Turning a client away.
    void armLoginTimer();
    void revoke();
    int refuseAsUnauthorized(const QKLMessage& packet);
    void refuse(const QKLMessage& packet, const QKLRequestErrorData& error);
    void cancelTimers();

    Ref<QKLTimeoutHandlerPrototype> m_logonTimeoutKiller;
    Ref<QKLTimeoutHandlerPrototype> m_refusal;  ///< set from the moment that the client is refused
    std::shared_ptr<const QKLSubscriptionFilters> m_subscriptionFilters;
    int m_realmCounter = 0;
    int m_loginCounter = 0;
    QKLEID m_masterEID;
    int m_loginTimeout = DEFAULT_PIPE_LOGIN_TIMEOUT;
    int m_badPasswordTimeout = DEFAULT_BAD_PASSWORD_TIMEOUT;
    QKLToken m_token;
    bool m_isAgent = false;
    bool m_paused = false;
    QKLEID m_agentEID;
    std::string m_lastRefusedRequest;  ///< the own request that somebody answered in the session manager's place
};

}  // namespace QKL
