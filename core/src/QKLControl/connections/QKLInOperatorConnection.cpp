// The life of an incoming connection: its greeting and settings, the header of each packet, and its end.
#include "QKLControl/connections/QKLInOperatorConnection.h"

#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/accessers/QKLDefferedCall.h"
#include "QKLEnvironment/QKLConfiguration.h"

#include <algorithm>

namespace QKL {
namespace {

/// A client that asks for a priority gets the class that it means, but never overtakes replies or the system.
int clientPriority(int asked)
{
    constexpr int LIMIT = 3000, THRESHOLD = 1000, CLASS_STEP = 2000;
    const int priority = std::clamp(asked, -LIMIT, LIMIT);
    if (priority >= THRESHOLD)
        return priority + CLASS_STEP;
    return priority <= -THRESHOLD ? priority - CLASS_STEP : priority;
}

bool isStartupNotice(const QKLMessage& packet)
{
    return !hasFlag(packet, Flag::WantsReply) && packet.hasTarget(QKLStartupEvent::subscriptionName);
}

}  // namespace

QKLInOperatorConnectionPrototype::QKLInOperatorConnectionPrototype(const std::string& id,
                                                                   const Ref<QKLEventLoopPipePrototype>& pipe,
                                                                   int messageMode, const std::string& session)
    : QKLOperatorConnectionPrototype(id, pipe, messageMode, session)
{
}

QKLInOperatorConnectionPrototype::~QKLInOperatorConnectionPrototype()
{
    cancelTimers();
}

void QKLInOperatorConnectionPrototype::initInternal()
{
    updateReading();
    m_pipe->accept();

    QKLMessageHolder greeting(genPacket("agent", Priority::Normal, "0", Version::Current));
    auto body = greeting->body();
    body.append(Tag::Ok);
    body.put(QKLConfiguration::getLocalEID(), Tag::EID);
    handleIncoming(greeting.release(), nullptr);
    armLoginTimer();
}

int QKLInOperatorConnectionPrototype::reconfigure()
{
    if (!m_configuration)
        return 0;

    const QKLEID oldMaster = m_masterEID;
    if (QKLConfiguration(*m_configuration).getMaster(m_masterEID) != 0)
        m_masterEID = {};

    // Also when no master is named any more: an agent that has left its group serves the old master no longer.
    if (oldMaster.isValid() && oldMaster != m_masterEID &&
        m_token.getSID() == QKLLocalSID(0, QKLLocalSID::PrincipalType::Agent, oldMaster).getSID()) {
        QKL_LOG(Info, "[%s] %s: Disconnect master (master eid was changed from %s to %s)", QKL_FUNCTION, m_id,
                oldMaster, m_masterEID);
        if (m_answerOnItsWay) {
            // The end cuts the way to the owner, and what still waits on it is lost. So it comes once the answer
            // has been handed on, and nothing more is read from the old master meanwhile.
            m_pipe->stopReading();
            getEventLoop()->addHandler(makeRef<QKLDefferedCall<QKLInOperatorConnectionPrototype>>(
                this, &QKLInOperatorConnectionPrototype::leaveOldMaster));
        } else {
            startToShutdown();
        }
    }

    const auto section = configurationSection(m_configuration.get(), "system");
    if (const auto timeout = section ? section->child("timeouts/login_timeout") : std::nullopt)
        m_loginTimeout = timeout->intValue().value_or(DEFAULT_PIPE_LOGIN_TIMEOUT);

    const int result = QKLOperatorConnectionPrototype::reconfigure();
    m_configuration.reset();
    return result;
}

int QKLInOperatorConnectionPrototype::arrangePacketHeader(QKLMessage* packet)
{
    auto root = packet->root();
    const auto [origin, target] = root.firstOfEach({Tag::Origin, Tag::Target});
    if (origin)
        root.removeChild(Tag::Origin);
    root.append(Tag::Origin, m_id);
    if (!isStartupNotice(*packet))
        packet->setType((packet->flags() | Flag::WantsReply) & ~Flag::More);
    // Another agent has shown its own version with its login. Later ones are those of its clients.
    if (!m_isAgent && packet->version().value_or(0) < Version::Framing)
        m_pipe->setMessageType(false);

    if (!target && ownCommand(root, Tag::GetRealms))
        return answerRealms(*packet);
    const int verdict = checkAuth(&root, target.has_value());
    // Only on the way out: a packet that is parked comes here again, and must not be moved twice.
    if (verdict == PASS)
        packet->setPriority(clientPriority(packet->priority()));
    return verdict;
}

std::optional<QKLMessageIterator> QKLInOperatorConnectionPrototype::ownCommand(const QKLMessageIterator& packet,
                                                                               Tag command)
{
    if (packet.contains(Tag::Target))
        return std::nullopt;
    const auto data = packet.child(Tag::Data);
    const auto system = data ? data->child(Tag::System) : std::nullopt;
    return system ? system->child(command) : std::nullopt;
}

bool QKLInOperatorConnectionPrototype::isLocal() const
{
    return m_pipe->getPipeType() == QKLNamedPipePrototype::getClassName();
}

int QKLInOperatorConnectionPrototype::close()
{
    cancelTimers();
    return QKLOperatorConnectionPrototype::close();
}

void QKLInOperatorConnectionPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    cancelTimers();
    QKLOperatorConnectionPrototype::disconnect(accesser);
}

std::string QKLInOperatorConnectionPrototype::getLogFilePrefix()
{
    return "[in]";
}

}  // namespace QKL
