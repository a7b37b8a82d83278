// A connection's sessions, and the messages that wait for the session manager.
#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/connections/QKLOperatorConnection.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {
namespace {

constexpr std::size_t MAX_PENDING_REQUESTS = 50;

/// Empty for an id that cannot name a folder.
std::string homeOf(const QKLSessionID& session)
{
    std::string folder;
    if (session.empty() || session.text().find("..\\") != std::string::npos ||
        QKLInstanceFolders::getClient(session.text()).home(false, folder) != 0)
        return {};
    return folder;
}

/// Null where only a look at the disk tells whether a client's folder is still there.
Ref<QKLFolderWatch> watchOfClients(const Ref<QKLEventLoopPrototype>& loop)
{
    std::string clients;
    if (!loop || !loop->isLoopThread() || QKLInstanceFolders::getClient("").home(false, clients) != 0)
        return nullptr;
    return QKLFolderWatch::of(loop, clients);
}

/// A file without a token leaves `token` as it is.
bool loadToken(const std::string& folder, QKLToken& token)
{
    const auto file = makePacket();
    if (file->loadFile(folder + "/.session") != 0)
        return false;
    if (const auto data = file->root().child(Tag::Data))
        token = data->get<QKLToken>(Tag::SessionToken).value_or(token);
    return true;
}

}  // namespace

int QKLOperatorConnectionPrototype::checkSession(const QKLSessionID* sessionID, QKLToken* token, QKLMessage* message)
{
    QKL_ASSERT(sessionID);
    const bool own = sessionID == &m_session || m_session.empty();
    const bool known = sessionID == &m_session && !m_session.empty() && m_session == m_checkedSession.id;
    const std::string lookedUp = known ? std::string() : homeOf(*sessionID);
    const std::string& folder = known ? m_checkedSession.folder : lookedUp;
    if (folder.empty())
        return REJECT;

    // Read before the look, so that what goes after it counts for the next.
    const Ref<QKLFolderWatch> clients = known ? m_checkedSession.clients
                                        : own ? watchOfClients(getEventLoop())
                                              : nullptr;
    const std::uint64_t changes = clients ? clients->changes() : 0;
    if (known && clients && !token && changes == m_checkedSession.changes)
        return PASS;  // it was there, and nothing has gone from the clients' folder since

    if (!fentryExists(folder)) {
        if (message)
            return add2WaitingMsgs(message, *sessionID);
        QKL_LOG(Error, "Permanent session data was removed %s.", sessionID->text());
        return REJECT;
    }
    if (own && !known && !(sessionID->getType() & QKLSessionID::PERMANENT)) {
        QKL_LOG(Info, "Session is invalid %s", sessionID->text());
        m_session = {};
        return REJECT;
    }
    if (token && !loadToken(folder, *token))
        return REJECT;

    if (own && !known) {
        m_session = *sessionID;
        m_checkedSession = {m_session, folder, clients, changes};
    } else if (known) {
        m_checkedSession.changes = changes;
    }
    return PASS;
}

QKLMessageIterator QKLOperatorConnectionPrototype::newSessionRequest()
{
    QKL_ASSERT(!m_pendingMessage);
    m_pendingMessage = makeRequest(m_id, SESSION_MANAGER, Priority::Session);
    return m_pendingMessage->body().in(Namespace::SessionManager).append(Tag::SessionManager);
}

QKLMessageIterator QKLOperatorConnectionPrototype::sessionmCmdHeader(const QKLSessionID& key)
{
    const auto section = newSessionRequest();
    sessionWaits().pendingRequests.emplace(m_pendingMessage->id(), key.text());
    return section;
}

int QKLOperatorConnectionPrototype::getSession(const QKLSessionID& sessionID)
{
    auto command = sessionmCmdHeader(sessionID).append(Tag::GetSession);
    command.append(Tag::SessionID, sessionID.text());
    command.append(Tag::Lookup);
    m_pendingMessage->root().put(QKLToken::getAgentToken(), Tag::SecurityToken);
    return 0;
}

int QKLOperatorConnectionPrototype::add2WaitingMsgs(QKLMessage* message, const QKLSessionID& key)
{
    if (!message || m_handlingSessionReply ||
        (m_sessionWaits && m_sessionWaits->pendingRequests.size() >= MAX_PENDING_REQUESTS))
        return REJECT;

    auto& waiting = sessionWaits().waitingMessages[key.text()];
    if (waiting.empty() && !key.empty())
        getSession(key);
    waiting.push_back(copyOf(*message));
    QKL_LOG(Info, "Queue message %s", message->id());
    return SWALLOW;
}

QKLOperatorConnectionPrototype::Messages QKLOperatorConnectionPrototype::takeWaitingMsgs(const std::string& key)
{
    if (!m_sessionWaits)
        return {};
    auto entry = m_sessionWaits->waitingMessages.extract(key);
    trimSessionWaits();
    return entry ? std::move(entry.mapped()) : Messages();
}

QKLOperatorConnectionPrototype::SessionWaits& QKLOperatorConnectionPrototype::sessionWaits()
{
    if (!m_sessionWaits)
        m_sessionWaits = std::make_unique<SessionWaits>();
    return *m_sessionWaits;
}

void QKLOperatorConnectionPrototype::trimSessionWaits()
{
    if (m_sessionWaits && m_sessionWaits->waitingMessages.empty() && m_sessionWaits->pendingRequests.empty())
        m_sessionWaits.reset();
}

}  // namespace QKL
