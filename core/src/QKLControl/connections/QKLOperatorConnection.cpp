#include "QKLControl/connections/QKLOperatorConnection.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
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

QKLOperatorConnectionPrototype::~QKLOperatorConnectionPrototype() = default;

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
}

void QKLOperatorConnectionPrototype::forward(QKLMessageHolder packet)
{
    const auto accesser = m_Accesser;
    if (!accesser)
        return;

    // A request that is refused is gone, so its reply has to be addressed beforehand.
    auto busy = hasFlag(*packet, Flag::WantsReply) ? makeReply(*packet, OWN_SENDER) : QKLMessageHolder();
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
    if (handleIncomingInternal(held.get()) != PASS)
        return;
    if (accesser && processSpecial(held.get(), true) != NOT_SPECIAL)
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

int QKLOperatorConnectionPrototype::processSpecial(QKLMessage*, bool)
{
    return NOT_SPECIAL;
}

QKLHandlePtr QKLOperatorConnectionPrototype::getStreamModeHandle()
{
    return m_pipe->getReadHandle();
}

std::string QKLOperatorConnectionPrototype::getLogFilePrefix()
{
    return "[]";
}

int QKLOperatorConnectionPrototype::getExitCode() const
{
    return 0;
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
    m_pipe->forceClose();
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
