#include "QKLControl/connections/QKLOperatorConnection.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLTrafficLog.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>
#include <cstring>

namespace QKL {

QKLOperatorConnectionPrototype::QKLOperatorConnectionPrototype(const std::string& id,
                                                               const Ref<QKLEventLoopPipePrototype>& pipe,
                                                               int messageMode, const std::string& session)
    : QKLOperatorPrototype(id), m_pipe(pipe), m_session(session)
{
    if (messageMode != 0)
        m_pipe->setMessageType(true);
}

QKLOperatorConnectionPrototype::~QKLOperatorConnectionPrototype()
{
    enableLogging(false, false);  // the pipe may live on
}

void QKLOperatorConnectionPrototype::init()
{
    m_pipe->initialize(getEventLoop());
    initInternal();
}

void QKLOperatorConnectionPrototype::send(QKLMessage* message)
{
    QKLMessageHolder packet(message);
    QKL_LOG(Dump, "%s from client\n%s\n", m_id, packet->text());

    setLastErrorData({});
    const int verdict = arrangePacketHeader(packet.get());
    if (verdict < PASS) {
        reject(*packet);
        return;
    }
    if (verdict > PASS)
        packet = std::move(m_pendingMessage);
    if (packet && processSpecial(packet.get(), false) == NOT_SPECIAL)
        forward(std::move(packet));
}

void QKLOperatorConnectionPrototype::reject(const QKLMessage& packet)
{
    const auto error = getLastErrorData();
    const int code = error.code != ErrorCode::None ? error.code : ErrorCode::Unauthorized;
    handleIncoming(makeErrorReply(packet, OWN_SENDER, code, error.text).release(), nullptr);
    discardUpload(packet);
}

void QKLOperatorConnectionPrototype::forward(QKLMessageHolder packet)
{
    const auto accesser = m_Accesser;
    if (!accesser)
        return;

    // A request that is refused is gone, so its reply has to be addressed beforehand, unless it cannot be refused.
    const bool mayBeBusy = hasFlag(*packet, Flag::WantsReply) && accesser->mayRefuse(*packet);
    auto busy = mayBeBusy ? makeReply(*packet, OWN_SENDER) : QKLMessageHolder();
    if (accesser->send(packet.release(), Write::Queued) || !busy)
        return;
    auto body = busy->body();
    QKLOperatorFunctionalPrototype::saddError(&body, QKLErrors, ErrorCode::Busy);
    handleIncoming(busy.release(), nullptr);
}

void QKLOperatorConnectionPrototype::handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& accesser)
{
    QKLMessageHolder held(message);
    if (!held->version())
        held->setVersion(Version::Current);
    // Only a request has a requester whose token was checked on its way in: any other message may come from the far
    // side of a link, which writes whatever token it likes, or none, which would pass for the agent's own. Asked
    // before the filter, which may take the requester's token off.
    const bool mayBeSpecial = accesser && hasFlag(*held, Flag::WantsReply) && !movesPipeUnduly(*held);
    // The filter sees a message even while a raw stream runs: it keeps the connection's own books, and the requests
    // that wait for a session manager's answer would otherwise wait for ever.
    if (handleIncomingInternal(held.get()) != PASS)
        return;
    // Only behind the filter, which takes in the session manager's answers and new configurations: no stream may
    // lose those.
    if (dropsMessages()) {
        QKL_LOG(Debug, "Message %s is dropped: %s carries a raw stream", held->id(), m_id);
        return;
    }
    if (mayBeSpecial && processSpecial(held.get(), true) != NOT_SPECIAL)
        return;
    writeMessage(held.release());
}

int QKLOperatorConnectionPrototype::writeMessage(QKLMessage* message)
{
    QKL_LOG(Dump, "%s to client\n%s", m_id, message->text());
    const int result = m_pipe->post(message);
    if (result != 0) {
        const int error = errno;
        QKL_LOG(Error, "Cannot write message. Error: %s, errno: %d", std::strerror(error), error);
        tellLoopToStop();
    }
    return result;
}

int QKLOperatorConnectionPrototype::startRawRead(const Ref<QKLTaskHandlerPrototype>& handler)
{
    return m_pipe->startRawRead(handler);
}

QKLHandlePtr QKLOperatorConnectionPrototype::getStreamModeHandle()
{
    return m_pipe->getReadHandle();
}

std::string QKLOperatorConnectionPrototype::getLogFilePrefix()
{
    return "[]";
}

int QKLOperatorConnectionPrototype::reconfigure()
{
    const auto section = configurationSection(m_configuration.get(), "system");
    const std::string_view mode = (section ? section->value(Tag::TrafficLog) : std::nullopt).value_or("off");
    if (mode == "off" || mode == "text" || mode == "binary")
        enableLogging(mode != "off", mode == "text");
    return QKLOperatorPrototype::reconfigure();
}

int QKLOperatorConnectionPrototype::enableLogging(bool on, bool text)
{
    if (std::exchange(m_trafficLog, nullptr))
        m_pipe->setRWNHandlers({}, {});
    if (!on)
        return 0;

    std::optional<QKLConnectivityInfo> peer(std::in_place);
    if (m_pipe->getPeerInfo(*peer) != 0)
        peer.reset();
    m_trafficLog = QKLTrafficLog::open(getLogFilePrefix(), peer, m_id, text);
    if (m_trafficLog)
        m_pipe->setRWNHandlers([this](const char* data, std::size_t length) { pipeWriteNotifier(data, length); },
                               [this](const char* data, std::size_t length) { pipeReadNotifier(data, length); });
    return 0;
}

void QKLOperatorConnectionPrototype::pipeReadNotifier(const char* data, std::size_t length)
{
    if (m_trafficLog)
        m_trafficLog->logMsgIntoBuffer({data, length}, QKLTrafficLog::Direction::In);
}

void QKLOperatorConnectionPrototype::pipeWriteNotifier(const char* data, std::size_t length)
{
    if (m_trafficLog)
        m_trafficLog->logMsgIntoBuffer({data, length}, QKLTrafficLog::Direction::Out);
}

int QKLOperatorConnectionPrototype::close()
{
    QKL_LOG(Info, "Close %s", m_id);
    doClose();
    return 0;
}

void QKLOperatorConnectionPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    QKL_LOG(Info, "Disconnect %s", m_id);
    const Ref<QKLOperatorConnectionPrototype> self(this);
    const auto finished = accesser;
    doClose();
    QKLOperatorPrototype::disconnect(finished);
}

void QKLOperatorConnectionPrototype::doClose()
{
    const Ref<QKLOperatorConnectionPrototype> self(this);
    m_closed = true;
    m_pipe->forceClose();
    m_specials.reset();
    dropStream();
    startToShutdown();
}

void QKLOperatorConnectionPrototype::startToShutdown() const
{
    if (ownsLoop())
        tellLoopToStop();
    else if (const auto accesser = m_Accesser; accesser && !std::exchange(m_shuttingDown, true))
        accesser->terminate(nullptr, nullptr);
}

}  // namespace QKL
