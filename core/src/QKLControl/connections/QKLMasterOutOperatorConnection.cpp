#include "QKLControl/connections/QKLMasterOutOperatorConnection.h"

#include "QKLCommon/QKLLog.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLRequest/QKLRequestHandler.h"

namespace QKL {
namespace {

QKLRequestErrorData errorIn(const QKLMessage& answer)
{
    return findError(answer).value_or(QKLRequestErrorData());
}

}  // namespace

void QKLMasterOutOperatorConnectionPrototype::initInternal()
{
    QKLOutOperatorConnectionPrototype::initInternal();
    if (!m_pipe->isConnected())
        return;

    sessionmCmdHeader({}).append(Tag::DuplicateSession).put(m_targetEID, Tag::EID);
    auto root = m_pendingMessage->root();
    root.put(QKLToken::getAgentToken().withGroup(QKLSID::createWellKnownSID(WellKnown::Connection)),
             Tag::SecurityToken);
    root.append(Tag::Dst).append(Tag::Target, SESSION_MANAGER);

    // Not through `send`: this is the one request that may come out of a link, and it must keep its flags.
    m_Accesser->send(m_pendingMessage.release(), Write::Queued);
    QKL_LOG(Debug, "[QKLMasterOutOperatorConnectionPrototype::initInternal] %s: opening connection from master to %s",
            m_id, describeTarget());
}

int QKLMasterOutOperatorConnectionPrototype::handleIncomingInternal(QKLMessage* message)
{
    if (!m_session.empty())
        return filterSubscriptionMsgs(message);
    handlePass(message);
    return REJECT;
}

void QKLMasterOutOperatorConnectionPrototype::handlePass(QKLMessage* message)
{
    // A start-up event waits too: the slave takes whatever comes first for the login.
    if (filterSubscriptionMsgs(message) == PASS)
        add2WaitingMsgs(message, {});
    else if (const auto* waits = findSessionWaits();
             waits && waits->pendingRequests.contains(message->id()) && !hasFlag(*message, Flag::More))
        useCredentials(*message);
}

void QKLMasterOutOperatorConnectionPrototype::useCredentials(const QKLMessage& answer)
{
    if (m_sessionWaits)
        m_sessionWaits->pendingRequests.clear();
    trimSessionWaits();
    const auto credentials = answer.root().get<QKLAuthName>("data/sessionm/login_record");
    if (!credentials || answer.origin() != SESSION_MANAGER) {
        const auto error = errorIn(answer);
        QKL_LOG(Error,
                "[QKLMasterOutOperatorConnectionPrototype::handlePass] sessionm/duplicate_session for eid %s returns "
                "error: %d %s",
                m_targetEID, error.code, error.text);
        return startToShutdown();
    }

    m_session = QKLSessionID(GENERATE_PASS_ID);
    sendLogin(*credentials);
    for (auto& waiting : takeWaitingMsgs({}))
        handleIncoming(waiting.release(), m_Accesser);
}

void QKLMasterOutOperatorConnectionPrototype::sendLogin(const QKLAuthName& credentials)
{
    auto login = makeRequest(m_id, {}, Priority::Session);
    addSystemCommand(*login, Tag::Login).put(credentials);
    m_loginId = login->id();
    handleIncoming(login.release(), nullptr);
}

int QKLMasterOutOperatorConnectionPrototype::arrangePacketHeader(QKLMessage* packet)
{
    if (!m_loginId.empty() && packet->id() == m_loginId) {
        checkLogin(*packet);
        return SWALLOW;
    }
    if (!m_loggedIn && packet->destination() != GREETING_TARGET) {
        QKL_LOG(Warning, "[%s] %s: Dropped message %s, which came before the login was answered", QKL_FUNCTION, m_id,
                packet->id());
        return SWALLOW;
    }
    return QKLOutOperatorConnectionPrototype::arrangePacketHeader(packet);
}

void QKLMasterOutOperatorConnectionPrototype::checkLogin(const QKLMessage& answer)
{
    m_loginId.clear();
    if (answer.root().contains("data/system/session_token")) {
        m_loggedIn = true;
        return;
    }

    const auto error = errorIn(answer);
    QKL_LOG(Error,
            "[QKLMasterOutOperatorConnectionPrototype::arrangePacketHeader] system/login for eid %s returns error: "
            "%d %s",
            m_targetEID, error.code, error.text);
    startToShutdown();
}

int QKLMasterOutOperatorConnectionPrototype::close()
{
    QKL_LOG(Debug, "[QKLMasterOutOperatorConnectionPrototype::close] %s: closing connection from master to %s", m_id,
            describeTarget());
    return QKLOutOperatorConnectionPrototype::close();
}

std::string QKLMasterOutOperatorConnectionPrototype::describeTarget() const
{
    QKLEnvInfo target(m_targetEID);
    target.addToMessage("(eid %eid%)");
    return target.toString();
}

}  // namespace QKL
