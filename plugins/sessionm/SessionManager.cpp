/*
 * Turns login requests into sessions, kept by client in m_sessions. A local client is answered at
 * once, a name that is an EID goes through redeem, and any other name is checked by m_passwords
 * while its reply waits in m_checking. The result comes back through the event loop to
 * finishPasswordLogin, and successful logins of every kind meet in answerLogin, which opens the
 * session and publishes its folder. duplicateSession issues the tickets that redeem accepts.
 * disconnectClient undoes whichever stage the client has reached.
 */
#include "SessionManager.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>
#include <cerrno>

namespace QKL {
namespace {

/// The same for every cause, so that nobody learns which users exist.
constexpr const char* LOGIN_REFUSED = "wrong user name or password";

bool callerIs(WellKnown group)
{
    return containsWellKnownSID(QKLToken::getCurrent().getGroups(), group);
}

// Sessions keep their token without this mark, so it has to be added before a stored token is
// compared with that of a caller.
QKLToken markedByConnection(const QKLToken& token)
{
    return token.withGroup(QKLSID::createWellKnownSID(WellKnown::Connection));
}

// The output argument counts only if getMaster returns 0; after a failure no agent is taken for
// the master.
bool isMaster(const QKLEID& agent)
{
    QKLEID master;
    return QKLConfiguration::getLocalConfig()->getMaster(master) == 0 && master == agent;
}

/// What another agent of the group works under here.
QKLToken peerToken(const QKLEID& agent)
{
    return QKLToken(QKLLocalSID(0, QKLLocalSID::PrincipalType::Agent, agent).getSID(),
                    {QKLSID::createWellKnownSID(WellKnown::PeerAgent, agent), QKLSID::forRight(Right::Control),
                     QKLSID::forRight(Right::Impersonate)});
}

/// Writes the session's folder: 0, or -1 with errno set.
int publish(const QKLSessionID& id, const QKLToken& token)
{
    std::string home;
    if (QKLInstanceFolders::getClient(id.text()).home(true, home) != 0)
        return -1;
    const auto file = makePacket();
    file->body().put(token, Tag::SessionToken);
    return file->saveFile(home + "/.session");
}

}  // namespace

SessionManager::SessionManager()
{
    m_single = true;
    m_commands = {
        {"login", &SessionManager::login},
        {"get_session", &SessionManager::getSession},
        {"duplicate_session", &SessionManager::duplicateSession},
    };
}

SessionManager::~SessionManager()
{
    // closeSession takes the entry out of the map before it touches the folder, so the loop ends
    // even if a removal fails.
    while (!m_sessions.empty())
        closeSession(m_sessions.begin()->first);
}

void SessionManager::disconnectClient(const std::string& client, const std::string& index)
{
    if (!index.empty())
        return;  // only one instance of a pool

    if (m_checking.contains(client)) {
        // This drops only a check that has not begun. One that is running still reports later, and
        // finishPasswordLogin ignores a result whose client is no longer in m_checking.
        m_passwords.withdraw(client);
        finishPasswordLogin(client, std::nullopt);  // the accesser keeps a request until it is answered
    }
    closeSession(client);
}

void SessionManager::login(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    const std::string client(request->getMessage()->origin());
    // A client gets one login at a time, whether finished or in work. A second one would overwrite
    // the entry in m_sessions, and the folder of the first session would never be removed.
    if (!QKLToken::getCurrent().getSID().isWellKnownSID(WellKnown::Login) || !callerIs(WellKnown::Connection) ||
        m_sessions.contains(client) || m_checking.contains(client))
        return refuse(reply);

    if (callerIs(WellKnown::LocalClient))
        return answerLogin(client, QKLToken::getAgentToken(), reply);

    const auto credentials = request->get<QKLAuthName>().value_or(QKLAuthName());
    // Agents and generated credentials go by an EID, which no user's name can be.
    if (const QKLEID agent(credentials.name); agent.isValid())
        return answerLogin(client, redeem(agent, credentials.secret), reply);
    startPasswordLogin(*request->getMessage(), credentials);
}

void SessionManager::getSession(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    // This wants the agent's token as it is, while tokenToPassOn compares with tokens that bear
    // the connection's mark.
    if (QKLToken::getCurrent() != QKLToken::getAgentToken())
        return refuse(reply);

    const auto id = request->value(Tag::SessionID).value_or("");
    // The map is ordered by client, so an ID has to be sought entry by entry. sameSecret keeps the
    // time of a comparison from telling how much of a guessed ID is right.
    const auto found = std::find_if(m_sessions.begin(), m_sessions.end(),
                                    [&](const auto& entry) { return sameSecret(entry.second.id.text(), id); });
    if (found == m_sessions.end())
        addError(reply, {ErrorCode::Unauthorized, "there is no such session"});
    else
        answerWith(found->second, reply);
}

void SessionManager::duplicateSession(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    const QKLEID self = QKLConfiguration::getLocalEID();
    // Without an EID the ticket is for this agent itself, and secretFor then yields m_ownSecret
    // instead of a shared secret.
    const QKLEID audience = request->contains(Tag::EID) ? QKLEID(*request->value(Tag::EID)) : self;
    const auto token = tokenToPassOn(*request, audience);
    if (!token)
        return refuse(reply);

    const auto secret = secretFor(audience);
    if (!secret) {
        addError(reply, QKLErrors, ErrorCode::UnknownHost, request->value(Tag::EID).value_or(""));
        return;
    }

    QKLAuthName record;
    // The receiver's login recognises this name as an EID, and redeem uses it both to find the
    // secret and as the issuer. It must therefore be the same EID that TicketOffice signs for
    // below.
    record.name = self.toString();
    record.agent = true;
    record.secret = TicketOffice(self, audience, *secret).issue(*token);
    reply->put(record, Tag::LoginRecord);
}

void SessionManager::startPasswordLogin(const QKLMessage& request, const QKLAuthName& credentials)
{
    const std::string client(request.origin());
    const QKLToken token(QKLSID::forUser(credentials.name));
    // The callback runs on a thread of the checker, while m_checking and m_sessions have no lock.
    // So it touches neither and hands the result to the event loop, which is fetched here on the
    // calling thread.
    const auto checked = [this, loop = getEventLoop(), client, token](bool correct) {
        loop->invoke([this, client, granted = correct ? std::optional(token) : std::nullopt] {
            finishPasswordLogin(client, granted);
        });
    };
    // The reply is stored before the check is queued, so that a result always finds it. The reply
    // that login was given stays unwritten on this path.
    m_checking.emplace(client, makeReply(request, getID()));
    m_passwords.add({client, credentials.name, credentials.secret, checked});
    asyncCommand();
}

void SessionManager::finishPasswordLogin(const std::string& client, const std::optional<QKLToken>& token)
{
    // Taking the entry out makes sure that a login is answered once, whether the check or the
    // client's end comes first.
    auto waiting = m_checking.extract(client);
    if (!waiting)
        return;  // the client has left

    QKLMessageHolder& reply = waiting.mapped();
    auto answer = reply->body().in(Namespace::SessionManager).append(Tag::SessionManager);
    answerLogin(client, token, &answer);
    post(reply.release());
}

/// A slave shows the secret that it shares with its master; everybody else shows a ticket.
std::optional<QKLToken> SessionManager::redeem(const QKLEID& agent, std::string_view secret) const
{
    // An EID that shares no secret with this agent ends here.
    const auto shared = secretFor(agent);
    if (!shared)
        return std::nullopt;
    // The bare secret is accepted only from an agent that is not the master. The master has to
    // show a ticket, although it knows the same secret.
    if (!isMaster(agent) && sameSecret(*shared, secret))
        return peerToken(agent);
    // The roles are those of duplicateSession seen from the other side: the agent that logs in is
    // the issuer and this one the audience.
    return TicketOffice(agent, QKLConfiguration::getLocalEID(), *shared).redeem(secret);
}

/// The token that generated credentials are to give: that of the asking client's session or, for the link of this
/// master to a slave, the master's.
std::optional<QKLToken> SessionManager::tokenToPassOn(const QKLMessageIterator& request, const QKLEID& audience) const
{
    const QKLToken caller = QKLToken::getCurrent();
    const QKLEID self = QKLConfiguration::getLocalEID();
    const auto id = request.value(Tag::SessionID);
    // Without a session ID only the agent itself may ask, through a connection, on the master and
    // for another agent. The token then names the master as a peer and adds full access.
    if (!id) {
        if (caller != markedByConnection(QKLToken::getAgentToken()) || !isMaster(self) || audience == self)
            return std::nullopt;
        return peerToken(self).withGroup(QKLSID::createWellKnownSID(WellKnown::FullAccess));
    }

    const auto own = m_sessions.find(std::string(request.getMessage()->origin()));
    // Knowing an ID is not enough: it must belong to the session of the very client that asks, and
    // the request must run under that session's token.
    if (own == m_sessions.end() || own->second.id.text() != *id || caller != markedByConnection(own->second.token))
        return std::nullopt;
    // Credentials of its own making would let an agent back in after it has been taken out of the group.
    if (callerIs(WellKnown::PeerAgent))
        return std::nullopt;
    return own->second.token;
}

std::optional<std::string> SessionManager::secretFor(const QKLEID& agent) const
{
    return agent == QKLConfiguration::getLocalEID() ? m_ownSecret : secretSharedWith(agent);
}

void SessionManager::answerLogin(const std::string& client, const std::optional<QKLToken>& token,
                                 QKLMessageIterator* reply)
{
    if (!token) {
        addError(reply, {ErrorCode::Unauthorized, LOGIN_REFUSED});
        return;
    }
    QKL_LOG(Info, "%s logs in as %s", client, token->getSID());
    // The entry is made before the folder is written. If writing fails, the entry stays until
    // closeSession, which then also removes whatever part of the folder exists.
    answerWith(m_sessions[client] = {QKLSessionID::generate(QKLSessionID::PERMANENT), *token}, reply);
}

void SessionManager::answerWith(const Session& session, QKLMessageIterator* reply)
{
    // The file is written before the reply gets the ID, so a client that learns the ID finds the
    // session in place. getSession comes through here too and writes the file again.
    if (publish(session.id, session.token) == 0) {
        reply->append(Tag::SessionID, session.id.text());
        return;
    }
    // errno is turned into text at once, before another call can change it; the log and the reply
    // share the text.
    const std::string reason = formatWin32Error(errno);
    QKL_LOG(Error, "Cannot write a session: %s", reason);
    addError(reply, QKLErrors, ErrorCode::WriteFile, ".session", reason);
}

void SessionManager::closeSession(const std::string& client)
{
    // A client without a session yields an empty handle, and nothing is removed.
    const auto closed = m_sessions.extract(client);
    if (closed && QKLInstanceFolders::getClient(closed.mapped().id.text()).remove() != 0)
        QKL_LOG(Error, "Cannot remove the session of %s: %s", closed.key(), formatWin32Error(errno));
}

void SessionManager::refuse(QKLMessageIterator* reply)
{
    addError(reply, QKLErrors, ErrorCode::Unauthorized);
}

}  // namespace QKL
