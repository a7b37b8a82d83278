#include "QKLControl/operators/QKLOperator.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLSecurity/QKLToken.h"

#include <ctime>

namespace QKL {

namespace {

/// The entry of the routing table by which an agent knows itself.
QKLConnectionInfo localRoute()
{
    constexpr int AGENT_PORT = 4434;
    QKLConnectionInfo route;
    route.protocol = "SSL";
    route.address = "local";
    route.port = AGENT_PORT;
    return route;
}

}  // namespace

/// It does not count its owner, which the auditor would then keep alive; the owner leaves the auditor in time.
template <class Base>
class QKLOperatorPrototype::Broadcaster : public Base {
public:
    explicit Broadcaster(QKLOperatorPrototype* owner) : m_owner(owner) {}

private:
    void deliver(QKLMessage* message) override { m_owner->post(message); }

    QKLOperatorPrototype* const m_owner;
};

QKLOperatorPrototype::QKLOperatorPrototype(std::string id) : m_id(std::move(id)) {}

QKLOperatorPrototype::~QKLOperatorPrototype()
{
    leaveAuditor();
    tellLoopToStop();
}

void QKLOperatorPrototype::initAccesser(const Ref<QKLAccesserPrototype>& accesser)
{
    m_Accesser = accesser;
}

std::string& QKLOperatorPrototype::getID()
{
    return m_id;
}

void QKLOperatorPrototype::setID(const std::string& id)
{
    m_configuration.reset();
    m_id = id;
}

QKLMessage* QKLOperatorPrototype::genPacket(const std::string& target, int priority, const std::string& id, int version)
{
    QKLMessageHolder packet(QKLMsgFactory::createNew());
    packet->setVersion(version);
    packet->setPriority(priority);
    packet->setID(id);
    packet->setOrigin(getID());
    if (!target.empty())
        packet->setDestination(target);
    packet->body();
    return packet.release();
}

void QKLOperatorPrototype::init() {}

void QKLOperatorPrototype::initAll()
{
    init();
    if (!m_broadcaster) {
        m_broadcaster = makeRef<Broadcaster<QKLBroadcaster<QKLEvent>>>(this);
        QKLAuditor::get().setSubscriber(m_broadcaster);
    }
    if (m_single)
        post(createRestartEvent());
}

void QKLOperatorPrototype::post(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    const auto accesser = m_Accesser;  // a failed write may end in `disconnect`
    if (!accesser)
        return;

    if (std::int64_t stamped; message->getTimestamp(stamped) != 0)
        message->setTimestamp(std::time(nullptr));
    if (hasFlag(*message, Flag::WantsReply))
        stampCurrentToken(*message);
    accesser->send(held.release(), write);
}

void QKLOperatorPrototype::notify(QKLMessage* message, RequestEvent event, const std::string&)
{
    if (message)
        QKL_LOG(Error, "[QKLOperatorPrototype::notify] message (id: %s, event: %d) was dropped without notification",
                message->id(), event);
}

void QKLOperatorPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    leaveAuditor();
    if (accesser != m_Accesser) {
        QKL_LOG(Debug, "[QKLOperatorPrototype::disconnect] Disconnect %s (m_Accesser != Accesser)", m_id);
        return;
    }

    QKL_LOG(Info, "[QKLOperatorPrototype::disconnect] Disconnect %s", m_id);
    const auto finished = std::move(m_Accesser);  // it may hold the last reference to this operator
    tellLoopToStop();
}

void QKLOperatorPrototype::setConfiguration(const QKLMessage* configuration)
{
    m_configuration.reset(configuration ? configuration->clone() : nullptr);
    updateEID(false);
}

int QKLOperatorPrototype::reconfigure()
{
    return 0;
}

void QKLOperatorPrototype::applyNamespace(QKLMessageIterator& at) const
{
    if (m_namespaceID != Namespace::None)
        at.setNSID(m_namespaceID);
    else if (!m_namespaceName.empty())
        at.setNSID(m_namespaceName);
}

void QKLOperatorPrototype::setEventLoop(const Ref<QKLEventLoopPrototype>& loop, bool owned)
{
    m_loop = loop;
    m_ownsLoop = owned;
}

void QKLOperatorPrototype::tellLoopToStop() const
{
    if (m_ownsLoop && m_loop)
        m_loop->stopLoop();
}

bool QKLOperatorPrototype::updateEID(bool writeMapping)
{
    if (!m_configuration)
        return false;
    if (!m_eid.isValid())
        QKLConfiguration(*m_configuration).getEID(m_eid);
    if (!writeMapping)
        return true;
    if (!m_eid.isValid())
        return false;

    QKLConfiguration configuration(*m_configuration);
    const bool written = configuration.setMapping(m_eid, localRoute()) == 0;
    m_configuration.reset(configuration.getMessage()->clone());
    return written;
}

QKLMessage* QKLOperatorPrototype::createRestartEvent()
{
    return createRestartEventMessage(m_eid, m_id);
}

QKLMessageHolder QKLOperatorPrototype::receive()
{
    const auto accesser = m_Accesser;
    return QKLMessageHolder(accesser ? accesser->receive() : nullptr);
}

void QKLOperatorPrototype::leaveAuditor()
{
    if (m_broadcaster)
        QKLAuditor::get().unsubscribe(std::exchange(m_broadcaster, nullptr));
}

}  // namespace QKL
