#pragma once

#include "QKLControl/accessers/QKLAccesserSingle.h"
#include "QKLControl/links/QKLRemoteEnvConn.h"

#include <set>

namespace QKL {

/// A link to another agent or into a child environment. Its one instance is the connection that owns the pipe.
/// A link does not reconnect: however it ends, every request that is queued or running is reported with
/// `RequestEvent::LinkClosed`, and the director makes a new link for the next one.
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

private:
    static constexpr int DEFAULT_CONNECT_SECONDS = 10;
    static constexpr int DEFAULT_IDLE_SECONDS = 600;

    LinkType getLinkType() const { return m_link->getLinkType(); }
    void armTimer(std::int64_t seconds);
    void closeLink();
    bool restart();
    bool isPeerStartup(const QKLMessage& message) const;
    int processGreeting(const QKLMessage& greeting) const;
    void announceEnd();

    // The route sections, in QKLAccesserRemoteRoutes.cpp.
    void patchOutgoingMessage(QKLMessage& message);
    /// Addresses a message of the far side for this one, and forgets the request that it ends.
    void patchIncomingMessage(QKLMessage& message);
    void forgetRequest(const QKLMessage& answer, const std::vector<std::string>& wayBack);

    std::string m_id;
    const QKLRemoteEnvConnPtr m_link;
    std::string m_localEID;
    std::string m_requestSource;                      ///< who opened the link with connect, if anybody
    std::string m_requestIndex;                       ///< and which instance of it
    std::set<std::string, std::less<>> m_requesters;  ///< all here whom the far side may address

    int m_interval = DEFAULT_CONNECT_SECONDS;  ///< for the far side's first message
    int m_masterExtra = 0;                     ///< on top of that
    int m_limit = DEFAULT_IDLE_SECONDS;        ///< without traffic either way, after it
    bool m_received = false;                   ///< the far side has spoken since the link started
};

}  // namespace QKL
