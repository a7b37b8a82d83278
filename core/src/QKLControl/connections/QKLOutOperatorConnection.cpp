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
    if (!m_awaitedLogin.empty()) {
        // Accepted or refused, the link judges the answer.
        if (packet->id() == m_awaitedLogin) {
            m_awaitedLogin.clear();
        } else if (packet->destination() != GREETING_TARGET) {
            QKL_LOG(Warning, "[%s] %s: Dropped message %s, which came before the login was answered", QKL_FUNCTION,
                    m_id, packet->id());
            return SWALLOW;
        }
    }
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
    // The link's own login goes out first. A client may send one of its own through the link later.
    if (!m_loginSent && hasFlag(*message, Flag::WantsReply) && message->root().contains("data/system/login")) {
        m_loginSent = true;
        m_awaitedLogin = message->id();
    }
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
