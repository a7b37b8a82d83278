// On whose behalf a client's request runs.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLInOperatorConnection.h"
#include "QKLControl/connections/QKLSubscriptionFilters.h"
#include "QKLEnvironment/QKLEnvCache.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>

namespace QKL {
namespace {

using Principal = QKLLocalSID::PrincipalType;

constexpr const char* INVALID_CONNECTION = "invalid connection sid - access is denied";

QKLSID principalOf(const QKLEID& environment, Principal type)
{
    return QKLLocalSID(0, type, environment).getSID();
}

/// Leaves the packet with the one session that it names, or with none. A link drops the token of a packet that has
/// a `session`, so one that was not checked here must not get through.
QKLSessionID settleSession(const QKLMessageIterator& packet)
{
    const auto elements = packet.children(Tag::Session);
    if (elements.begin() == elements.end())
        return {};
    const QKLSessionID session((*elements.begin()).value().value_or(""));
    bool keep = !session.empty();
    for (auto element : elements) {
        if (!std::exchange(keep, false))
            element.remove();
    }
    return session;
}

/// Whether the packet is an event, or goes past the queue to an operator instance that waits for an answer.
bool posesAsOperator(const QKLMessage& packet, bool hasDestination)
{
    if (!hasFlag(packet, Flag::WantsReply))
        return true;
    if (hasDestination) {
        for (const auto destination : packet.root().children(Tag::Dst)) {
            if (destination.contains(Tag::Index))
                return true;
        }
    }
    return false;
}

bool fitsRole(const QKLSID& user, const QKLEID& environment, WellKnown role)
{
    if (role == WellKnown::ContainerAdmin)
        return user == principalOf(environment, Principal::Admin);
    return user == principalOf(environment, Principal::User) || user == principalOf(environment, Principal::Group);
}

/// A role is held in the environment that its SID names, else in that of the token's user.
bool holdsRole(const QKLToken& token, const QKLEID& environment, WellKnown role)
{
    const auto& groups = token.getGroups();
    return groups.contains(QKLSID::createWellKnownSID(role, environment)) ||
           (groups.contains(QKLSID::createWellKnownSID(role)) && QKLLocalSID(token.getSID()).getEID() == environment);
}

bool subscribesToHiddenEvents(const QKLMessageIterator& packet, const QKLToken& token)
{
    const auto command = packet.child("data/system/subscribe");
    return command && !std::ranges::all_of(command->values(Tag::Name), [&](const auto& name) {
               return QKLSubscriptionFilters::load()->showsAll(name, token);
           });
}

}  // namespace

int QKLInOperatorConnectionPrototype::checkAuth(QKLMessageIterator* root, bool hasTarget)
{
    QKLMessage& packet = *root->getMessage();
    if (m_session.empty())
        return startLogin(packet);

    // What most requests do not have, in one pass.
    const auto [session, destination, presented] = root->firstOfEach({Tag::Session, Tag::Dst, Tag::SecurityToken});
    if (posesAsOperator(packet, destination.has_value()) && !isTrusted())
        return deny("only an agent may send events or address an instance - access is denied");

    QKLToken token = m_token;
    if (const int verdict = session ? checkRequestSession(packet, token) : checkOwnSession(); verdict != PASS)
        return verdict;
    if (m_isAgent && m_masterEID == getEID() && !m_agentEID.isValid())
        return deny(INVALID_CONNECTION);

    if (auto command = hasTarget ? std::nullopt : ownCommand(*root, Tag::GeneratePass)) {
        generatePass(&packet, &*command);
        return SWALLOW;
    }

    if (presented) {
        if (checkRequestToken(packet, token) != PASS)
            return REJECT;
        root->removeChild(Tag::SecurityToken);
    }
    // Events are filtered for the connection's token, which may see more than the user whom an agent speaks for.
    if (m_isAgent && token != m_token && subscribesToHiddenEvents(*root, token))
        return deny("subscription to events that the user may not see - access is denied");

    root->append(Tag::SecurityToken, token.text());  // which is all that its writer writes
    return PASS;
}

int QKLInOperatorConnectionPrototype::checkRequestSession(QKLMessage& packet, QKLToken& token)
{
    const QKLSessionID session = settleSession(packet.root());
    if (session.empty())
        return checkOwnSession();
    if (session != m_session && !isTrusted())
        return deny("impersonation by session is denied");

    token = {};  // a session without a token must not run under the connection's
    return checkSession(&session, &token, &packet);
}

int QKLInOperatorConnectionPrototype::checkOwnSession()
{
    // One look at the disk does for all requests that had arrived by then.
    const std::uint64_t received = m_pipe->bytesReceived();
    if (m_sessionCheckedAt != received && checkSession(&m_session, nullptr, nullptr) != PASS)
        return REJECT;
    m_sessionCheckedAt = received;
    return PASS;
}

int QKLInOperatorConnectionPrototype::checkRequestToken(const QKLMessage& packet, QKLToken& token) const
{
    const auto presented = packet.root().get<QKLToken>(Tag::SecurityToken);
    if (!presented)
        return packet.version().value_or(0) >= Version::Current ? deny("invalid token was received") : PASS;

    token = *presented;
    const QKLTokenHolder asClient(m_token);
    return hasRight(Right::Impersonate) ? PASS : checkContainerToken(token);
}

int QKLInOperatorConnectionPrototype::checkContainerToken(QKLToken& token) const
{
    constexpr const char* NO_ROLE = "impersonation by token is permitted only for Container administrators";

    const bool isAdmin = containsWellKnownSID(token.getGroups(), WellKnown::ContainerAdmin);
    const WellKnown role = isAdmin ? WellKnown::ContainerAdmin : WellKnown::ContainerUser;
    if (!containsWellKnownSID(token.getGroups(), role))
        return deny(NO_ROLE);

    const QKLSID user = token.getSID();
    const QKLEID environment = QKLLocalSID(user).getEID();
    if (!environment.isValid() || !fitsRole(user, environment, role))
        return deny("invalid token - access is denied");

    // So far only the token has spoken, which anybody can make up.
    if (m_isAgent && checkChildOfPeer(environment) != PASS)
        return REJECT;
    if (!m_isAgent && !holdsRole(m_token, environment, role))
        return deny(NO_ROLE);

    token = QKLToken(user, {user, principalOf(environment, Principal::Group), QKLSID::createWellKnownSID(role)});
    return PASS;
}

int QKLInOperatorConnectionPrototype::checkChildOfPeer(const QKLEID& environment) const
{
    if (!m_agentEID.isValid())
        return deny(INVALID_CONNECTION);
    const auto known = envCache()->getEnvCopy(environment);
    if (!known)
        return deny(formatText("unknown environment %s - access is denied", environment));
    if (known->getParentEID() != m_agentEID)
        return deny(formatText("unknown child environment %s - access is denied", environment));
    return PASS;
}

bool QKLInOperatorConnectionPrototype::isTrusted() const
{
    const QKLTokenHolder asClient(m_token);
    return m_isAgent || QKLAccessChecker::getClientContext().hasFullAccess();
}

int QKLInOperatorConnectionPrototype::deny(std::string_view reason) const
{
    QKL_LOG(Error, "[%s] %s: %s", "QKL::QKLInOperatorConnectionPrototype::checkAuth", m_id, reason);
    return REJECT;
}

void QKLInOperatorConnectionPrototype::generatePass(QKLMessage* packet, QKLMessageIterator* command)
{
    auto request = newSessionRequest().append(Tag::DuplicateSession);
    request.append(Tag::SessionID, m_session.text());
    if (const auto agent = command->child(Tag::EID))
        request.appendCopy(*agent);
    awaitAnswer(*packet, generatePassKey(m_pendingMessage->id()), m_token);
}

std::string QKLInOperatorConnectionPrototype::generatePassKey(std::string_view requestID)
{
    return formatText("%s.%s", GENERATE_PASS_ID, requestID);
}

}  // namespace QKL
