#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLControl/accessers/QKLAccesserSingle.h"
#include "QKLControl/links/QKLRemoteEnvConn.h"

#include <map>
#include <set>

namespace QKL {

/// A link to another agent or into a child environment. Its one instance is the connection that owns the pipe.
/// A link does not reconnect: however it ends, every request that is queued or running is reported with
/// `RequestEvent::LinkClosed`, and the director makes a new link for the next one. Only the far side's messages keep
/// it alive, so a far side that has died behind a connection that still looks open ends it all the same. A request
/// with a timeout of its own is answered `RequestEvent::TimedOut` here when the far side has let that pass.
class QKLAccesserRemotePrototype : public QKLAccesserSinglePrototype {
public:
    /// `request` is the connect command that asks for the link, or null. It stays the caller's.
    QKLAccesserRemotePrototype(const Ref<QKLOperatorPrototype>& owner, QKLRemoteEnvConnPtr link, std::string id,
                               const QKLMessage* request);

    bool init() override;
    bool send(QKLMessage* message, int write = Write::Default) override;
    /// A queued request is answered here; for a running one the far side is asked.
    int cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage, bool anySource) override;
    /// Without a message, the link has ended when this returns.
    int terminate(QKLMessage* cancelMessage, const Transport& transport) override;
    int reconfigure() override;
    const std::string& getID() const override { return m_id; }
    void setID(const std::string& id) override { m_id = id; }
    bool isRemote() const override { return true; }
    bool handleDisconnected(const QKLMessage& notice) override;
    bool sendDisconnects() override { return true; }

    void handleIncoming(QKLMessage* message, const Transport& transport) override;
    void handleTimeout(const Transport& transport) override;
    void disconnect(const Transport& transport) override;

protected:
    Transport opStart() override;
    Transport createTransport(const QKLHandlePtr& read, const QKLHandlePtr& write, int id) override;
    /// The time of a request that has waited in the queue counts from its arrival.
    void rememberMessage(QKLMessage* message, const Transport& transport) override;

private:
    static constexpr int DEFAULT_CONNECT_SECONDS = 10;
    static constexpr int DEFAULT_IDLE_SECONDS = 600;
    /// For the far side's own report that a request has run out of time, which is on its way.
    static constexpr int TIMEOUT_GRACE_SECONDS = 3;
    /// Of the connections that one requester has opened on the far side, those that are closed when it leaves.
    static constexpr std::size_t MAX_FAR_CONNECTIONS = 64;

    LinkType getLinkType() const { return m_link->getLinkType(); }
    /// The far side has this long to say something.
    void awaitFarSide(std::int64_t seconds);
    /// For whichever comes first: the end of the far side's time, or that of a request.
    void armTimer();
    /// Answers the requests whose time is up, and finds when the next one's is.
    void expireRequests();
    /// The milliseconds left for a request whose time counts from `since`, which it also notes as the next time due;
    /// none for a request without a time of its own.
    std::optional<std::int64_t> timeLeft(const QKLMessage& request, std::uint32_t since, QKLClock::TimePoint now);
    std::vector<QKLMessageHolder> takeExpiredRunning(QKLClock::TimePoint now);
    std::vector<QKLMessageHolder> takeExpiredWaiting(QKLClock::TimePoint now);
    /// Whether the message belongs to a request that has been answered here already.
    bool isLate(const QKLMessage& message, const std::vector<std::string>& wayBack, std::string_view index);
    void closeLink();
    /// Ends the link on a later pass.
    void closeSoon();
    bool restart();
    bool isPeerStartup(const QKLMessage& message) const;
    bool isOlderThanFarSide() const;
    int processGreeting(const QKLMessage& greeting) const;
    void announceEnd();

    // The route sections, in QKLAccesserRemoteRoutes.cpp.
    void patchOutgoingMessage(QKLMessage& message);
    /// Addresses a message of the far side for this one, and forgets the request that it ends.
    /// False: the message is late, and is to be dropped.
    bool patchIncomingMessage(QKLMessage& message);
    void forgetRequest(const QKLMessage& answer, const std::vector<std::string>& wayBack, std::string_view index);
    /// Gives the request that the far side reports on, with a progress or a piece of its answer, its time anew.
    void renewRequest(const QKLMessage& report, const std::vector<std::string>& wayBack, std::string_view index);
    /// Keeps track of the connections that those here have opened on the far side with connect.
    void noteConnection(const QKLMessage& request, const QKLMessage& answer);
    /// Closes there what `gone` has opened, as the far side does not hear when somebody leaves here.
    void closeConnectionsOf(const std::string& gone);

    std::string m_id;
    const QKLRemoteEnvConnPtr m_link;
    std::string m_localEID;
    std::string m_requestSource;                      ///< who opened the link with connect, if anybody
    std::string m_requestIndex;                       ///< and which instance of it
    std::set<std::string, std::less<>> m_requesters;  ///< all here whom the far side may address

    int m_interval = DEFAULT_CONNECT_SECONDS;                    ///< for the far side's first message
    int m_masterExtra = 0;                                       ///< on top of that
    int m_limit = DEFAULT_IDLE_SECONDS;                          ///< without a message from the far side, after it
    bool m_received = false;                                     ///< the far side has spoken since the link started
    QKLClock::TimePoint m_startedAt;                             ///< of the current connection
    QKLClock::TimePoint m_silentUntil;                           ///< when the far side's time is up
    QKLClock::TimePoint m_nextDue = QKLClock::TimePoint::max();  ///< no request's time is up before this

    /// A request that was answered here when its time ran out, and whose answer may still come, however late: the far
    /// side answers each request in the end, and a link that ends or starts anew forgets them all, as it forgets those
    /// of a requester that has left.
    struct lateRequest_t {
        QKLMessageHolder message;  ///< without its data, which no answer is matched by
    };
    std::vector<lateRequest_t> m_late;
    /// The ids of the cancels and closes that went to the far side in nobody's name here, whose answers go no further.
    std::set<std::string, std::less<>> m_ownRequests;
    /// The requests with a timeout of their own that may still wait in the queue, and the `timeGetTime` of the
    /// arrival of each. Their addresses are those of the messages in the queue.
    std::map<const QKLMessage*, std::uint32_t> m_waiting;
    /// A connection that a requester here has opened on the far side: its id there, and the connect request without
    /// its data.
    struct farConnection_t {
        std::string id;
        QKLMessageHolder request;
    };
    std::multimap<std::string, farConnection_t, std::less<>> m_farConnections;  ///< by the requester
};

}  // namespace QKL
