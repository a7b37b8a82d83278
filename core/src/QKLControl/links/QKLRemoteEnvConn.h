// The descriptions of links: where each leads, and how it logs in.
#pragma once

#include "QKLControl/connections/QKLOperatorConnectionFactory.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "QKLEnvironment/QKLEnvCache.h"

namespace QKL {

enum class LinkType {
    Child = 0,     ///< into a child environment
    Master = 1,    ///< from this master to one of its slaves
    Agent = 2,     ///< to an agent that asks for a login, or one that a client opened
    Unusable = 3,  ///< there is no address or nothing to log in with
};

class QKLRemoteEnvConn : private noncopyable {
public:
    using Factory = Ref<QKLOperatorConnectionFactory>;

    /// What a message from the far side means for the login.
    enum class LoginReply { Refused = -1, Accepted = 0, Unrelated = 1 };

    QKLRemoteEnvConn(const std::string& linkID, Factory factory);
    virtual ~QKLRemoteEnvConn() = default;

    /// Gives the factory the pipe for its next connection; 0 or -1.
    virtual int createPipe() = 0;
    virtual LinkType getLinkType() const = 0;
    /// Once a login is refused, every message gets that answer.
    virtual LoginReply checkLoginReply(const QKLMessage&) { return LoginReply::Unrelated; }
    /// The connection has been started, and `accesser` leads to it.
    virtual void postInit(const Ref<QKLAccesserPrototype>&) {}

    /// Null for a link that is unusable.
    const Factory& getFactory() const { return m_factory; }
    void setFactory(const std::string& linkID, Factory factory);

private:
    Factory m_factory;
};

using QKLRemoteEnvConnPtr = boost::shared_ptr<QKLRemoteEnvConn>;

/// A link to another agent. It logs in with the password that `peer` brings. Without one, a slave uses its stored
/// master login, and a master leaves the login to its connection, which must then know the slave's `eid`.
class QKLRemoteAgentConn : public QKLRemoteEnvConn {
public:
    /// `request` is the connect command that asks for the link, or null.
    QKLRemoteAgentConn(const std::string& linkID, const Ref<QKLOperatorPrototype>& owner, const QKLConnectionInfo& peer,
                       const QKLMessage* request, const QKLEID& eid);

    int createPipe() override;
    LinkType getLinkType() const override { return m_linkType; }
    LoginReply checkLoginReply(const QKLMessage& message) override;
    void postInit(const Ref<QKLAccesserPrototype>& accesser) override;

private:
    enum class LoginState { Waiting, Accepted, Refused };

    const QKLConnectivityInfo m_connectivity;
    QKLMessageHolder m_loginMessage;
    LinkType m_linkType = LinkType::Unusable;
    LoginState m_loginState = LoginState::Waiting;
};

/// A link to the agent inside a child environment, which takes this one for a local client.
class QKLRemoteChildConn : public QKLRemoteEnvConn {
public:
    QKLRemoteChildConn(const std::string& linkID, QKLEnvPtr environment);

    int createPipe() override;
    LinkType getLinkType() const override { return LinkType::Child; }

private:
    const QKLEnvPtr m_environment;
};

}  // namespace QKL
