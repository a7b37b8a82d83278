// A client's connection is the agent's security boundary: the director and every operator trust the origin and
// the token of whatever comes out of it.
//
// It greets, turns the client's login into a request to the session manager, and parks whatever else arrives
// until the answer is there. A parked packet then comes through `send` a second time. From there on each request
// leaves with exactly one origin, one token and at most one session, all written or checked here.
#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"
#include "QKLRequest/QKLErrorData.h"

#include <limits>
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
    /// Takes its settings from the configuration and lets go of it: a copy would be most of an idle client's memory.
    int reconfigure() override;
    int close() override;
    std::string getLogFilePrefix() override;

protected:
    void initInternal() override;
    int handleIncomingInternal(QKLMessage* message) override;
    int arrangePacketHeader(QKLMessage* packet) override;
    int add2WaitingMsgs(QKLMessage* packet, const QKLSessionID& key) override;
    bool speaksForOthers() const override { return m_isAgent; }

    /// Makes the login request for a client's first packet, and `token` the one that it builds on. Returns the
    /// cursor on the request's `login`; nothing, and no request, when the packet is no login.
    virtual std::optional<QKLMessageIterator> fillLoginMsg(QKLMessageIterator* packet, QKLToken& token);
    QKLMessageIterator createLoginMsg() { return newSessionRequest(); }

private:
    class LogonTimeoutKiller;
    class DeferredErrorSender;

    static constexpr int DEFAULT_PIPE_LOGIN_TIMEOUT = 30;
    static constexpr std::uint64_t NEVER_CHECKED = std::numeric_limits<std::uint64_t>::max();
    static constexpr int DEFAULT_BAD_PASSWORD_TIMEOUT = 3;
    /// How many logins, and how many realm requests before the login, a connection gets.
    static constexpr int MAX_COUNTER = 1;
    /// Under which packets wait for the login.
    static constexpr const char* LOGIN_KEY = "";

    /// The system command `command`, when the packet is one.
    static std::optional<QKLMessageIterator> ownCommand(const QKLMessageIterator& packet, Tag command);
    bool isLocal() const;

    // Logging in, and waiting for the session manager.
    int answerRealms(const QKLMessage& packet);
    int startLogin(QKLMessage& packet);
    /// Finishes `m_pendingMessage` as the connection's own request under `token`, and parks the packet for it.
    void awaitAnswer(const QKLMessage& packet, const std::string& key, const QKLToken& token);
    void noteParked(const QKLMessage& packet);
    bool mustPause() const;
    /// Tells the pipe whether, and how large a packet, it may read in the present state.
    void updateReading();
    /// Ends the connection to an agent that is its master no longer.
    void leaveOldMaster() { startToShutdown(); }

    // Authorising a request. A check that is given a token leaves in it the one that the request is to run under.
    /// `hasTarget`: whether the packet names a target, which the caller has looked up already.
    int checkAuth(QKLMessageIterator* root, bool hasTarget);
    int checkRequestSession(QKLMessage& packet, QKLToken& token);
    int checkOwnSession();
    int checkRequestToken(const QKLMessage& packet, QKLToken& token) const;
    int checkContainerToken(QKLToken& token) const;
    int checkChildOfPeer(const QKLEID& environment) const;
    /// Whether the peer is another agent or has full access.
    bool isTrusted() const;
    int deny(std::string_view reason) const;
    void generatePass(QKLMessage* packet, QKLMessageIterator* command);
    static std::string generatePassKey(std::string_view requestID);

    // Messages for the client.
    /// Whether the request is a configuration for this connection from somebody who may configure it.
    bool acceptsConfiguration(const QKLMessage& request);
    /// Answers a request that named this connection: ok for a configuration that it follows, otherwise 414.
    void answer(const QKLMessage& request, bool applied);
    int filterSubscription(QKLMessage* message);
    void loadSubscriptionFilters();
    /// Whether the message answers one of the connection's own requests to the session manager; a final answer is
    /// handled.
    bool isSessionReply(const QKLMessage& message);
    void handleSessionReply(const QKLMessage& answer, const std::string& key);
    bool openSession(const QKLSessionID& session);
    void processWaitingMessages(const std::string& key, const QKLMessage& answer);
    /// False when the answer is a refusal, and the client has been refused in turn.
    bool answerLogin(const QKLMessage& request, const QKLMessage& answer);
    bool answerGeneratePass(const QKLMessage& request, const QKLMessage& answer);

    // Turning a client away.
    int refuseAsUnauthorized(const QKLMessage& packet);
    void refuse(const QKLMessage& packet, const QKLRequestErrorData& error);
    /// Reads no more, writes the reply after a delay, and then ends the connection.
    void sendDeferredError(QKLMessageHolder reply);
    void armLoginTimer();
    void revoke();
    void cancelTimers();

    Ref<QKLTimeoutHandlerPrototype> m_logonTimeoutKiller;
    Ref<QKLTimeoutHandlerPrototype> m_refusal;  ///< set from the moment that the client is refused
    std::shared_ptr<const QKLSubscriptionFilters> m_subscriptionFilters;
    QKLToken m_token;
    std::uint64_t m_sessionCheckedAt = NEVER_CHECKED;  ///< in bytes received
    /// The own request that somebody answered in the session manager's place; null until that happens, as it does to
    /// hardly any client.
    std::unique_ptr<std::string> m_lastRefusedRequest;
    QKLEID m_masterEID;
    QKLEID m_agentEID;
    int m_realmCounter = 0;
    int m_loginCounter = 0;
    int m_loginTimeout = DEFAULT_PIPE_LOGIN_TIMEOUT;
    bool m_isAgent = false;
    bool m_paused = false;
    /// Whether the filters may keep from the client what is addressed to it alone; set with the filters.
    bool m_ownNameScreened = false;
    /// While a configuration that the connection has answered is applied: the answer still waits to be handed on.
    bool m_answerOnItsWay = false;
};

}  // namespace QKL
