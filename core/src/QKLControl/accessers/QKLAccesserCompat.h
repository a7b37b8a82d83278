#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLSetting.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLEnvironment/QKLVocabulary.h"

#include <functional>
#include <set>

namespace QKL {

class QKLTransportPrototype;

/// The way to the compatibility module: an older agent, on a local pipe, that serves the operators and raises the
/// events which the vocabulary lists for it. To the module this whole agent is one client, so every request goes
/// there under a fresh id, and its replies get the old one back.
///
/// The module is reached without waiting on the loop: requests are held while the pipe connects and until the module
/// has said who the agent is, which it must do within `MODULE_PATIENCE`. A module that cannot be reached, or does not
/// speak in time, or goes before it has spoken, is left alone for `RETRY_PAUSE`.
class QKLAccesserCompatPrototype : public QKLAccesserOncePrototype {
public:
    using Names = std::set<std::string, std::less<>>;

    static constexpr const char* MODULE_ADDRESS = R"(\\.\pipe\qkacon.sock)";
    /// The module is on this host and speaks as soon as it has accepted; one that has not by then hangs.
    static constexpr int MODULE_PATIENCE = 3;
    /// A module that hangs or has stopped is seldom back at once. Meanwhile requests for it are answered at once
    /// rather than each waiting for an attempt of its own, and one that starts again is still found within seconds.
    static constexpr QKLClock::Duration RETRY_PAUSE = std::chrono::seconds(5);
    /// What the module calls this agent. Empty until its first message, and requests are held until then.
    static QKLSetting<std::string>& m_QKAclientID;

    /// Starts to connect to the module. Null when it does not listen, has not been reachable for a short while, or
    /// serves neither the destination of `request`, which may be null, nor `subscription`, which may be empty.
    static Ref<QKLAccesserCompatPrototype> checkAndCreate(const Ref<QKLOperatorPrototype>& owner,
                                                          const QKLMessage* request, std::string_view subscription);
    /// Whether the vocabulary gives the operator, or the subscription, to the module.
    static bool isCompat(std::string_view name);
    static bool isSubscription(std::string_view name);
    /// Adds the ids of a category's parameters to `names`; 0.
    static int loadFromVocabulary(const Ref<QKLVocMap>& vocabulary, Names& names, std::string_view category);
    /// Asks the module for all of its events, ahead of whatever is posted later; 0, or -1 when the pipe is closed.
    static int subscribeToEvents(const Ref<QKLNamedPipePrototype>& pipe, const std::string& clientID);
    /// Sets the last error text, and logs it unless an error has been logged since the last connection.
    static void logError(const std::string& text);

    ~QKLAccesserCompatPrototype() override;

    /// While the module has yet to speak, at most the queue limit of requests are held, and any more are dropped.
    bool send(QKLMessage* message, int write = Write::Default) override;
    void handleIncoming(QKLMessage* message, const Transport& transport) override;
    /// A held request is answered here. For a running one the module is asked, and it answers both.
    int cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage, bool anySource) override;
    int terminate(QKLMessage* cancelMessage, const Transport& transport) override;
    /// Reports the requests that are held or running as lost.
    void disconnect(const Transport& transport) override;

protected:
    /// Over a pipe that is connecting to the module.
    QKLAccesserCompatPrototype(const Ref<QKLTransportPrototype>& pipe, const Ref<QKLOperatorPrototype>& owner,
                               const std::string& clientID);
    /// The module has not spoken in time.
    void timeoutEvent(std::int64_t cookie, unsigned firings) override;

private:
    struct compatRequest_t {
        QKLMessageHolder request;  ///< as it arrived, with its sender and its id, but without `data`
        bool routeAdded;           ///< it had no session, and was given its sender for one
    };

    /// Learns the module's operators and subscriptions from the vocabulary, unless they are known or it has been read.
    static void loadNames();
    /// Leaves the module alone for `RETRY_PAUSE`.
    static void giveUpForAWhile();
    bool passOn(QKLMessageHolder message, const std::string& clientID, int write);
    void start(const std::string& clientID);
    void restoreReply(QKLMessage& reply, const std::string& clientID);
    int cancelHeld(const std::function<bool(const QKLMessage&)>& isMeant);
    static void convertNamespaces(QKLMessage& message);
    static void convertNamespacesInternal(QKLMessageIterator element, Namespace inherited);

    // Only for the director's thread.
    static inline Names m_compatTargets;
    static inline Names m_compatSubscriptions;
    static inline bool m_logReported = false;
    static inline QKLClock::TimePoint m_unreachableUntil{};
    static Ref<QKLVocMap>& m_namesRead;  ///< the vocabulary that the names come from

    const Ref<QKLTransportPrototype> m_pipe;                         ///< the transport, which is the pipe to the module
    std::map<std::string, compatRequest_t, std::less<>> m_requests;  ///< by the id that the module knows
    std::vector<QKLMessageHolder> m_pending;                         ///< oldest first
};

}  // namespace QKL
