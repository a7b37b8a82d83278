#include "QKLControl/connections/QKLOutOperatorConnection.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"

namespace QKL {

void QKLOutOperatorConnectionPrototype::initInternal()
{
    if (m_pipe->connect(nullptr) == 0)
        return;
    QKL_LOG(Error, "[%s] failed to connect: %s", QKL_FUNCTION, getErrorMessage());
    m_pipe->setDefaultHandler(nullptr);
    close();
}

int QKLOutOperatorConnectionPrototype::arrangePacketHeader(QKLMessage* packet)
{
    clearFlags(*packet, Flag::WantsReply);
    return PASS;
}

int QKLOutOperatorConnectionPrototype::processSpecial(QKLMessage* message, bool fromSystem)
{
    // The other agent has not logged in here, so it gets at no files.
    if (!fromSystem && message->destination() == "file_transfer")
        return NOT_SPECIAL;
    return QKLOperatorConnectionPrototype::processSpecial(message, fromSystem);
}

int QKLOutOperatorConnectionPrototype::handleIncomingInternal(QKLMessage* message)
{
    if (auto root = message->root(); root.contains(Tag::Session))
        root.removeChild(Tag::SecurityToken);
    return filterSubscriptionMsgs(message);
}

int QKLOutOperatorConnectionPrototype::filterSubscriptionMsgs(const QKLMessage* message)
{
    if (hasFlag(*message, Flag::WantsReply) || message->hasTarget(QKLStartupEvent::subscriptionName))
        return PASS;

    if (isLogged(LogLevel::Trace))
        QKL_LOG(Debug, "[OutOperatorConnection::filterSubscriptionMsgs] dropped message:\n%s", message->text());
    else
        QKL_LOG(Debug, "[OutOperatorConnection::filterSubscriptionMsgs] dropped message: %s", message->id());
    return REJECT;
}

}  // namespace QKL
