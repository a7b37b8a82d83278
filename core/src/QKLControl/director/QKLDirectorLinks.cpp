// Links to other agents and into child environments: those that routing needs, and those that clients open.
#include "QKLControl/director/QKLDirector.h"
#include "QKLSecurity/QKLAccessChecker.h"

namespace QKL {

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
    return remoteMessage(message, accesser, destination, boost::shared_ptr<QKLRemoteEnvConn>());
}

QKLDirectorPrototype::Accesser QKLDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                   const std::string& destination,
                                                                   const QKLConnectionInfo&)
{
    if (Accesser link = findAccesser(destination))
        return link;
    return remoteMessage(message, accesser, destination, boost::shared_ptr<QKLRemoteEnvConn>());
}

QKLDirectorPrototype::Accesser QKLDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                   const std::string& destination,
                                                                   const boost::shared_ptr<QKLRemoteEnvConn>& link)
{
    // A link made while stopping would hold the shut-down up for good.
    if (!m_stopping && newRemoteClient(destination, link, nullptr) == 0)
        return findAccesser(destination);
    if (accesser)
        accesser->send(makeErrorReply(*message, m_id, ErrorCode::CannotConnect).release());
    return nullptr;
}

int QKLDirectorPrototype::newRemoteClient(const std::string&, const boost::shared_ptr<QKLRemoteEnvConn>&, QKLMessage*)
{
    QKL_LOG(Error, "cannot start new remote client connection");
    return -1;
}

int QKLDirectorPrototype::connect(QKLMessageIterator*, QKLMessageIterator* reply)
{
    return permit(Right::Control, reply) ? refuse(reply, ErrorCode::CannotConnect) : CommandResult::Reply;
}

int QKLDirectorPrototype::close(QKLMessageIterator*, QKLMessageIterator* reply)
{
    return permit(Right::Control, reply) ? refuse(reply, ErrorCode::CannotConnect) : CommandResult::Reply;
}

}  // namespace QKL
