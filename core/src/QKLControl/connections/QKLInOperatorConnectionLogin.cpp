// From a client's first packet to its session, and the packets that wait for the session manager meanwhile.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLInOperatorConnection.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLRealm.h"

#include <algorithm>

namespace QKL {
namespace {

/// Parked packets are released all at once, and have to fit the accesser's queue beside one batch from the pipe.
constexpr std::size_t MAX_PARKED_PACKETS = 32;

/// Raw bytes follow such a packet, and must stay unread until its turn has come.
bool announcesUpload(const QKLMessage& packet)
{
    const auto data = packet.root().child(Tag::Data);
    return data && (data->contains(Tag::Write) || data->contains("write_block"));
}

std::optional<std::vector<QKLRealm>> listRealms()
{
    const QKLTokenHolder asAgent(QKLToken::getAgentToken());
    const auto module = QKLFunctionality<QKLLibFunctionality>::kit().getAuthMLocal();
    std::vector<QKLRealm> realms;
    if (!module || module->getRealms(realms) != 0)
        return std::nullopt;
    return realms;
}

}  // namespace

int QKLInOperatorConnectionPrototype::answerRealms(const QKLMessage& packet)
{
    if (m_session.empty() && ++m_realmCounter > MAX_COUNTER) {
        QKL_LOG(Debug, "[%s] Realm asked too much for this connection. Unauthorized request.", QKL_FUNCTION);
        return refuseAsUnauthorized(packet);
    }

    auto reply = makeReply(packet, OWN_SENDER);
    auto system = reply->body().append(Tag::System);
    if (const auto realms = listRealms()) {
        auto list = system.append(Tag::Realms);
        for (const auto& realm : *realms)
            list.append(Tag::Realm).put(realm);
    } else {
        QKLOperatorFunctionalPrototype::saddError(&system, QKLErrors, ErrorCode::System, -1, "Couldn't get realm list");
    }
    handleIncoming(reply.release(), nullptr);
    return SWALLOW;
}

int QKLInOperatorConnectionPrototype::startLogin(QKLMessage& packet)
{
    if (m_handlingSessionReply)
        return REJECT;
    if (const auto* waits = findSessionWaits(); waits && waits->waitingMessages.contains(LOGIN_KEY))
        return add2WaitingMsgs(&packet, QKLSessionID(LOGIN_KEY));

    QKLToken token;
    auto root = packet.root();
    auto login = fillLoginMsg(&root, token);
    if (!login) {
        QKL_LOG(Info, "[%s] Bad login message.", QKL_FUNCTION);
        return refuseAsUnauthorized(packet);
    }
    if (++m_loginCounter > MAX_COUNTER) {
        QKL_LOG(Info, "[%s] Unauthorized request (max count of login attempts was exceeded).", QKL_FUNCTION);
        m_pendingMessage.reset();
        return refuseAsUnauthorized(packet);
    }

    login->removeChild(Tag::PeerAddress);
    if (QKLConnectivityInfo peer; m_pipe->getPeerInfo(peer) == 0)
        login->append(Tag::PeerAddress, peer.address);
    // The parked packet keeps the token that it presents. A local client's first request, which comes back once the
    // session exists, must not run under the connection's full access when it asked to run as somebody else.
    awaitAnswer(packet, LOGIN_KEY, token.withUser(QKLSID::createWellKnownSID(WellKnown::Login)));
    return SWALLOW;
}

std::optional<QKLMessageIterator> QKLInOperatorConnectionPrototype::fillLoginMsg(QKLMessageIterator* packet,
                                                                                 QKLToken& token)
{
    const auto credentials = ownCommand(*packet, Tag::Login);
    if (!credentials)
        return std::nullopt;
    token = QKLToken::getAgentToken();
    auto section = createLoginMsg();
    section.appendCopy(*credentials);
    return section.child(Tag::Login);
}

void QKLInOperatorConnectionPrototype::awaitAnswer(const QKLMessage& packet, const std::string& key,
                                                   const QKLToken& token)
{
    m_pendingMessage->root().put(token.withGroup(QKLSID::createWellKnownSID(WellKnown::Connection)),
                                 Tag::SecurityToken);
    auto& waits = sessionWaits();
    waits.pendingRequests.emplace(m_pendingMessage->id(), key);
    waits.waitingMessages[key].push_back(copyOf(packet));
    noteParked(packet);
}

int QKLInOperatorConnectionPrototype::add2WaitingMsgs(QKLMessage* packet, const QKLSessionID& key)
{
    const int verdict = QKLOperatorConnectionPrototype::add2WaitingMsgs(packet, key);
    if (verdict == SWALLOW)
        noteParked(*packet);
    return verdict;
}

void QKLInOperatorConnectionPrototype::noteParked(const QKLMessage& packet)
{
    if (announcesUpload(packet))
        QKL_LOG(Info, "[%s] %s Compat functionality -- stop reading", QKL_FUNCTION, m_id);
    updateReading();
}

bool QKLInOperatorConnectionPrototype::mustPause() const
{
    const auto* waits = findSessionWaits();
    if (!waits)
        return m_refusal != nullptr;

    std::size_t parked = 0;
    for (const auto& [key, packets] : waits->waitingMessages) {
        if (std::any_of(packets.begin(), packets.end(), [](const auto& packet) { return announcesUpload(*packet); }))
            return true;
        parked += packets.size();
    }
    return m_refusal || parked >= MAX_PARKED_PACKETS;
}

void QKLInOperatorConnectionPrototype::updateReading()
{
    using Pipe = QKLEventLoopPipePrototype;
    if (!m_session.empty() || isLocal())
        m_pipe->setPacketLimit(MAX_PACKET_SIZE);
    else
        m_pipe->setPacketLimit(Pipe::ANONYMOUS_PACKET_LIMIT,
                               m_loginCounter > 0 ? Pipe::Oversize::Pause : Pipe::Oversize::Close);

    const bool pause = mustPause();
    if (std::exchange(m_paused, pause) == pause)
        return;
    if (pause)
        m_pipe->stopReading();
    else
        m_pipe->startReading();
}

}  // namespace QKL
