#include "QKLControl/links/QKLRemoteEnvConn.h"

#include "QKLConnection/QKLPipeFactory.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/connections/QKLMasterOutOperatorConnection.h"
#include "QKLEnvironment/QKLChildEnvPipeFactory.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLProtectedStorage.h"

#include <mutex>

namespace QKL {
namespace {

constexpr const char* FACTORY_NAME = "qkclient";

using OutFactory = QKLOperatorConnectionFactoryT<QKLOutOperatorConnectionPrototype>;

/// Its connections run on threads of their own, and a link may start anew before the last thread has come for its
/// pipe. So each pipe is handed over exactly once, and from then on belongs to that thread alone.
class ChildFactory : public QKLOperatorConnectionFactory {
public:
    using QKLOperatorConnectionFactory::QKLOperatorConnectionFactory;

    void offer(Ref<QKLEventLoopPipePrototype> pipe)
    {
        const std::lock_guard lock(m_mutex);
        m_offered.push_back(std::move(pipe));
    }

    Ref<QKLOperatorPrototype> newOperator() override
    {
        const std::lock_guard lock(m_mutex);
        setPipe(m_offered.back());
        m_offered.pop_back();
        const auto connection = newConnection<QKLOutOperatorConnectionPrototype>();
        connection->skipLogin();
        setPipe(nullptr);
        return connection;
    }

private:
    std::mutex m_mutex;
    std::vector<Ref<QKLEventLoopPipePrototype>> m_offered;
};

QKLConnectivityInfo withDefaults(QKLConnectivityInfo peer)
{
    if (peer.protocol.empty())
        peer.protocol = QKLSSLPipePrototype::getClassName();
    if (const auto kind = getPipeFactory().find(peer.protocol); kind && peer.port == 0)
        peer.port = kind->defaultPort;
    return peer;
}

bool isMaster(const QKLOperatorPrototype& owner)
{
    const QKLMessage* configuration = owner.getConfigurationMessage();
    return configuration && QKLConfiguration(*configuration).isMaster();
}

/// Those given for the peer, or else the stored master login.
std::optional<QKLAuthName> credentialsFor(const QKLConnectionInfo& peer)
{
    QKLAuthName credentials;
    if (!peer.password.empty()) {
        credentials = peer.login;
        credentials.secret = peer.password;
        return credentials;
    }

    if (QKLProtectedStorage::getMasterLogin(credentials.name, credentials.secret) != 0 || credentials.name.empty())
        return std::nullopt;
    credentials.agent = true;
    credentials.realm = peer.login.realm;
    return credentials;
}

QKLMessageHolder makeLoginMessage(std::string_view director, const QKLAuthName& credentials)
{
    auto login = makeRequest("system", {}, Priority::Session);
    login->root().append(Tag::Src).append(Tag::SourceDirector, director);
    addSystemCommand(*login, Tag::Login).put(credentials);
    return login;
}

}  // namespace

QKLRemoteEnvConn::QKLRemoteEnvConn(const std::string& linkID, Factory factory)
{
    setFactory(linkID, std::move(factory));
}

void QKLRemoteEnvConn::setFactory(const std::string& linkID, Factory factory)
{
    m_factory = std::move(factory);
    if (m_factory)
        m_factory->setID(linkID);
}

QKLRemoteAgentConn::QKLRemoteAgentConn(const std::string& linkID, const Ref<QKLOperatorPrototype>& owner,
                                       const QKLConnectionInfo& peer, const QKLMessage* request, const QKLEID& eid)
    : QKLRemoteEnvConn(linkID, nullptr), m_connectivity(withDefaults(peer))
{
    if (request && peer.address.empty())
        return;

    if (peer.password.empty() && isMaster(*owner)) {
        if (!eid.isValid())
            return;
        setFactory(linkID, makeRef<QKLMasterOutFactory>(FACTORY_NAME, eid));
        m_linkType = request ? LinkType::Agent : LinkType::Master;
    } else if (const auto credentials = credentialsFor(peer)) {
        m_loginMessage = makeLoginMessage(owner->getID(), *credentials);
        setFactory(linkID, makeRef<OutFactory>(FACTORY_NAME));
        m_linkType = LinkType::Agent;
    }
}

int QKLRemoteAgentConn::createPipe()
{
    if (m_linkType == LinkType::Unusable)
        return -1;

    const auto pipe = getPipeFactory().create(m_connectivity.protocol);
    getFactory()->setPipe(pipe);
    if (pipe)
        return pipe->bind(m_connectivity);
    QKL_LOG(Error, "[%s] %s: Invalid pipe type", QKL_FUNCTION, getFactory()->getID());
    return -1;
}

void QKLRemoteAgentConn::postInit(const Ref<QKLAccesserPrototype>& accesser)
{
    if (!m_loginMessage)
        return;
    QKL_LOG(Trace, "[%s] %s: loginMsg\n%s", QKL_FUNCTION, getFactory()->getID(), m_loginMessage->text());
    m_loginState = LoginState::Waiting;
    accesser->send(m_loginMessage->clone());
}

QKLRemoteEnvConn::LoginReply QKLRemoteAgentConn::checkLoginReply(const QKLMessage& message)
{
    if (m_loginState == LoginState::Refused)
        return LoginReply::Refused;
    if (m_loginState == LoginState::Accepted || !m_loginMessage || message.id() != m_loginMessage->id())
        return LoginReply::Unrelated;

    const bool accepted = message.root().contains("data/system/session_token");
    m_loginState = accepted ? LoginState::Accepted : LoginState::Refused;
    if (!accepted)
        QKL_LOG(Error, "[%s] %s: The login was refused", QKL_FUNCTION, getFactory()->getID());
    return accepted ? LoginReply::Accepted : LoginReply::Refused;
}

QKLRemoteChildConn::QKLRemoteChildConn(const std::string& linkID, QKLEnvPtr environment)
    : QKLRemoteEnvConn(linkID, makeRef<ChildFactory>(FACTORY_NAME)), m_environment(std::move(environment))
{
}

int QKLRemoteChildConn::createPipe()
{
    auto pipe = getChildEnvPipeFactory().create(*m_environment);
    if (!pipe)
        return -1;
    dynamic_cast<ChildFactory&>(*getFactory()).offer(std::move(pipe));
    return 0;
}

}  // namespace QKL
