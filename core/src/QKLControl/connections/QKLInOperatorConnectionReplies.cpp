// What the director sends to a client: most is written, and the session manager's answers end here.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLInOperatorConnection.h"
#include "QKLControl/connections/QKLSubscriptionFilters.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>

namespace QKL {
namespace {

struct LoginReply {
    QKLMessageHolder message;
    QKLMessageIterator system;
};

LoginReply makeLoginReply(const QKLMessage& packet, std::string_view sender)
{
    auto reply = makeReply(packet, sender);
    const auto system = reply->body().append(Tag::System).in(Namespace::System);
    return {std::move(reply), system};
}

/// What the session manager grants. Any operator can be made to answer with such a section, so the origin counts.
std::optional<QKLMessageIterator> grantIn(const QKLMessage& answer, QKLKey what)
{
    const auto section = answer.root().child("data/sessionm");
    return section && answer.origin() == SESSION_MANAGER ? section->child(what) : std::nullopt;
}

QKLSessionID sessionIn(const QKLMessage& answer)
{
    auto id = grantIn(answer, Tag::SessionID);
    if (!id)
        id = grantIn(answer, "session/id");
    return QKLSessionID(id ? id->value().value_or("") : "");
}

QKLRequestErrorData failureIn(const QKLMessage& answer, const char* loggedAs)
{
    auto at = answer.root();
    if (at.toChild(Tag::Data) == 0)
        at.toChild(Tag::SessionManager);
    const std::string reason = at.get<QKLRequestErrorData>(Tag::Error).value_or(QKLRequestErrorData()).text;
    const std::string text = "System errors : " + (reason.empty() ? "invalid session" : reason);
    QKL_LOG(Warning, "[%s] %s", loggedAs, text);
    return {ErrorCode::System, text};
}

bool isLastTarget(QKLMessageIterator target)
{
    return target.nextChild(Tag::Target) != 0;
}

}  // namespace

int QKLInOperatorConnectionPrototype::handleIncomingInternal(QKLMessage* message)
{
    // Before the filters, which would write a trimmed copy: any client can address a request to a subscription.
    // A client runs no requests, so one that names this connection is answered here. One that came to a
    // subscriber is not: the subscriber was not asked.
    if (hasFlag(*message, Flag::WantsReply)) {
        const bool applies = acceptsConfiguration(*message);
        const bool named = message->hasTarget(m_id);
        // Ahead of the change, which may end the connection.
        if (named)
            answer(*message, applies);
        if (applies) {
            setConfiguration(message);
            m_answerOnItsWay = named;
            reconfigure();
            m_answerOnItsWay = false;
        }
        return REJECT;
    }
    if (filterSubscription(message) != PASS)
        return REJECT;

    if (isSessionReply(*message))
        return REJECT;
    // A full queue answers twice.
    const bool refusedBefore = m_lastRefusedRequest && !m_lastRefusedRequest->empty();
    return refusedBefore && message->id() == *m_lastRefusedRequest ? REJECT : PASS;
}

bool QKLInOperatorConnectionPrototype::isSessionReply(const QKLMessage& message)
{
    if (!m_sessionWaits)
        return false;
    auto& pending = m_sessionWaits->pendingRequests;
    const auto request = pending.find(message.id());
    if (request == pending.end())
        return false;
    if (!hasFlag(message, Flag::More)) {
        const std::string key = std::move(pending.extract(request).mapped());
        trimSessionWaits();
        handleSessionReply(message, key);
    }
    return true;
}

void QKLInOperatorConnectionPrototype::answer(const QKLMessage& request, bool applied)
{
    auto reply = makeReply(request, m_id);
    auto body = reply->body();
    if (applied)
        QKLOperatorFunctionalPrototype::addOk(&body);
    else
        QKLOperatorFunctionalPrototype::saddError(&body, QKLErrors, ErrorCode::Unauthorized);
    post(reply.release());
}

bool QKLInOperatorConnectionPrototype::acceptsConfiguration(const QKLMessage& request)
{
    if (!configurationSection(&request, "system") || QKLConfiguration::getLocalEID() != getEID())
        return false;
    const QKLTokenHolder asSender(effectiveToken(request).value_or(QKLToken()));
    return hasRight(Right::Configure);
}

int QKLInOperatorConnectionPrototype::filterSubscription(QKLMessage* message)
{
    const auto [target, data] = message->root().firstOfEach({Tag::Target, Tag::Data});
    if (!target)
        return PASS;
    if (!data)
        return REJECT;
    if (!m_subscriptionFilters)
        return PASS;
    // A reply to one of the client's own requests, as nearly every message is, names the client alone.
    if (!m_ownNameScreened && target->value() == m_id && isLastTarget(*target))
        return PASS;

    auto view = m_subscriptionFilters->viewOf(*message, m_token, m_id);
    if (view.part && !dropsMessages())
        writeMessage(view.part.release());
    return view.whole ? PASS : REJECT;
}

void QKLInOperatorConnectionPrototype::loadSubscriptionFilters()
{
    m_subscriptionFilters = QKLSubscriptionFilters::load();
    m_ownNameScreened = m_subscriptionFilters->screensMessagesTo(m_id);
}

void QKLInOperatorConnectionPrototype::handleSessionReply(const QKLMessage& answer, const std::string& key)
{
    if (answer.origin() != SESSION_MANAGER)
        m_lastRefusedRequest = std::make_unique<std::string>(answer.id());

    // After a login the released packets may wait again, for sessions that they name. After any other answer they
    // may not, or they would wait for ever.
    const bool loggedIn = m_session.empty() && openSession(sessionIn(answer));
    const bool wasHandling = std::exchange(m_handlingSessionReply, !loggedIn);
    processWaitingMessages(key, answer);
    m_handlingSessionReply = wasHandling;
    updateReading();
}

bool QKLInOperatorConnectionPrototype::openSession(const QKLSessionID& session)
{
    if (checkSession(&session, &m_token, nullptr) != PASS)
        return false;

    const auto& groups = m_token.getGroups();
    const auto agent = std::find_if(groups.begin(), groups.end(),
                                    [](const QKLSID& group) { return group.isWellKnownSID(WellKnown::PeerAgent); });
    m_isAgent = agent != groups.end();
    if (m_isAgent)
        m_agentEID = QKLLocalSID(*agent).getEID();

    revoke();
    QKL_LOG(Debug, "[%s] Login successfully completed. Session created.", QKL_FUNCTION);
    loadSubscriptionFilters();
    return true;
}

void QKLInOperatorConnectionPrototype::processWaitingMessages(const std::string& key, const QKLMessage& answer)
{
    auto packets = takeWaitingMsgs(key);
    if (packets.empty())
        return;

    const bool wantedPass = key == generatePassKey(answer.id());
    if (wantedPass || (key == LOGIN_KEY && !isLocal())) {
        const QKLMessageHolder request = std::move(packets.front());
        packets.erase(packets.begin());
        if (!(wantedPass ? answerGeneratePass(*request, answer) : answerLogin(*request, answer)))
            return;
    }
    for (auto& packet : packets)
        send(packet.release());
}

bool QKLInOperatorConnectionPrototype::answerLogin(const QKLMessage& request, const QKLMessage& answer)
{
    if (m_session.empty()) {
        refuse(request, failureIn(answer, "QKL::getLoginFailureResponse"));
        return false;
    }
    auto reply = makeLoginReply(request, OWN_SENDER);
    reply.system.put(m_token, Tag::SessionToken);
    writeMessage(reply.message.release());
    return true;
}

bool QKLInOperatorConnectionPrototype::answerGeneratePass(const QKLMessage& request, const QKLMessage& answer)
{
    const auto credentials = grantIn(answer, Tag::LoginRecord);
    if (!credentials) {
        refuse(request, failureIn(answer, "QKL::getGeneratePassResponse"));
        return false;
    }
    auto reply = makeLoginReply(request, OWN_SENDER);
    reply.system.appendCopy(*credentials);
    writeMessage(reply.message.release());
    return true;
}

int QKLInOperatorConnectionPrototype::refuseAsUnauthorized(const QKLMessage& packet)
{
    refuse(packet, {ErrorCode::Unauthorized, formatErrorWithCode(QKLErrors, ErrorCode::Unauthorized)});
    return SWALLOW;
}

void QKLInOperatorConnectionPrototype::refuse(const QKLMessage& packet, const QKLRequestErrorData& error)
{
    auto reply = makeLoginReply(packet, OWN_SENDER);
    reply.system.in(Namespace::Reply).put(error, Tag::Error);
    sendDeferredError(std::move(reply.message));
}

}  // namespace QKL
