// Links to other agents and into child environments: those that routing needs, and those that clients open.
#include "QKLCommon/QKLStrings.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/links/QKLAccesserRemote.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <boost/smart_ptr/make_shared.hpp>

namespace QKL {
namespace {

constexpr int UNREADABLE_CONNECTION_INFO = -5;

std::int64_t connectionCount = 0;

bool hasFullAccess()
{
    return QKLAccessChecker::getClientContext().hasFullAccess();
}

}  // namespace

QKLDirectorPrototype::Accesser QKLDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                   const std::string& destination,
                                                                   const QKLEnvPtr& environment)
{
    const QKLEID& eid = environment->getEID();
    if (QKLAccessChecker::getClientContext().accessCheck(eid, Right::EnterEnvironment) != 0) {
        if (accesser && hasFlag(*message, Flag::WantsReply))
            accesser->send(makeErrorReply(*message, m_id, ErrorCode::Unauthorized).release());
        return nullptr;
    }

    // The environment knows neither this agent's users nor its sessions.
    auto root = message->root();
    root.removeChild(Tag::Session);
    root.removeChild(Tag::SecurityToken);
    root.put(QKLToken(QKLLocalSID(0, QKLLocalSID::PrincipalType::Group, eid).getSID()), Tag::SecurityToken);

    if (Accesser link = findAccesser(destination))
        return link;
    return remoteMessage(message, accesser, destination,
                         boost::make_shared<QKLRemoteChildConn>(destination, environment));
}

QKLDirectorPrototype::Accesser QKLDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                   const std::string& destination,
                                                                   const QKLConnectionInfo& route)
{
    if (Accesser link = findAccesser(destination))
        return link;
    return remoteMessage(
        message, accesser, destination,
        boost::make_shared<QKLRemoteAgentConn>(destination, this, route, nullptr, QKLEID(destination)));
}

QKLDirectorPrototype::Accesser QKLDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                   const std::string& destination,
                                                                   const boost::shared_ptr<QKLRemoteEnvConn>& link)
{
    if (newRemoteClient(destination, link, nullptr) == 0)
        return findAccesser(destination);
    if (accesser)
        accesser->send(makeErrorReply(*message, m_id, ErrorCode::CannotConnect).release());
    return nullptr;
}

int QKLDirectorPrototype::newRemoteClient(const std::string& id, const QKLRemoteEnvConnPtr& link, QKLMessage* request)
{
    const auto accesser = makeRef<QKLAccesserRemotePrototype>(this, link, id, request);
    accesser->setUseFakedTransport(link->getLinkType() != LinkType::Child);
    accesser->setQueueLimit(m_clientQueueLimit);

    // A link made while stopping would hold the shut-down up for good.
    if (m_stopping || !accesser->init()) {
        QKL_LOG(Error, "cannot start new remote client connection");
        return -1;
    }
    QKLAccessersMap.emplace(id, accesser);
    QKL_LOG(Info, "new remote client id=%s", id);
    return 0;
}

void QKLDirectorPrototype::closeLinks()
{
    for (const auto& accesser : accessers(Clients::Skip)) {
        if (accesser->isRemote())
            accesser->terminate(nullptr, nullptr);
    }
}

int QKLDirectorPrototype::connect(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!permit(Right::Control, reply))
        return CommandResult::Reply;
    const auto asked = request->get<QKLConnectionInfo>(Tag::ConnectionInfo);
    if (!asked)
        return refuse(reply, UNREADABLE_CONNECTION_INFO, "");
    // Whoever listens on a local pipe is not verified, and an agent there gives full access without a password.
    if (asked->protocol == QKLNamedPipePrototype::getClassName() && !hasFullAccess())
        return refuse(reply, ErrorCode::Unauthorized);

    const bool byEID = asked->protocol == QKLAgentConnectionInfo::protocolAgent;
    const auto route = m_routingTable.find(asked->address);
    if (byEID && route == m_routingTable.end())
        return refuse(reply, ErrorCode::UnknownHost, asked->address);
    const auto id = newConnectionID(asked->address);
    if (!id)
        return refuse(reply, ErrorCode::CannotConnect);

    QKLMessage* const message = request->getMessage();
    const auto link = boost::make_shared<QKLRemoteAgentConn>(*id, this, byEID ? route->second : *asked, message,
                                                             byEID ? QKLEID(asked->address) : QKLEID());
    ConnectionsTokenMap[*id] = {QKLToken::getCurrent().getSID(), !byEID && !asked->password.empty()};
    if (newRemoteClient(*id, link, message) != 0) {
        ConnectionsTokenMap.erase(*id);
        return refuse(reply, ErrorCode::CannotConnect);
    }

    reply->append(Tag::ID, *id);
    reply->getMessage()->setPriority(Priority::System);
    return CommandResult::Reply;
}

/// Nothing for an address that would let the connection pose as a client or as the link to an agent.
std::optional<std::string> QKLDirectorPrototype::newConnectionID(const std::string& address) const
{
    std::string id;
    do
        id = address + intToStr(++connectionCount);
    while (id == m_id || QKLAccessersMap.contains(id) || ConnectionsTokenMap.contains(id));

    if (id.starts_with(CLIENT_PREFIX) || QKLEID(id).isValid())
        return std::nullopt;
    return id;
}

int QKLDirectorPrototype::close(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    std::string id;
    if (request->getString(id, Tag::ID) != 0)
        return refuse(reply, ErrorCode::InvalidPacket, "id is expected");

    const Accesser accesser = findAccesser(id);
    const auto connection = ConnectionsTokenMap.find(id);
    const bool hasOwner = connection != ConnectionsTokenMap.end();
    if (hasOwner != (accesser != nullptr))
        QKL_LOG(Warning, "QKLAccessersMap and ConnectionsTokenMap is different for id %s", id);

    const bool isOwn = hasOwner && connection->second.owner == QKLToken::getCurrent().getSID();
    if (!hasFullAccess() && !(isOwn && hasRight(Right::Control)))
        return refuse(reply, ErrorCode::Unauthorized);
    if (!accesser)
        return refuse(reply, ErrorCode::UnknownHost, id);

    accesser->terminate(nullptr, nullptr);
    // One that ends on a later pass, such as a client, is no longer in the table by then, and whoever keeps
    // something for it, such as the links that it opened, would never hear that it has gone.
    if (const auto entry = QKLAccessersMap.find(id); entry != QKLAccessersMap.end() && entry->second == accesser)
        forget(entry);
    addOk(reply);
    return CommandResult::Reply;
}

}  // namespace QKL
