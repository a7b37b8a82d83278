// How a reply finds its way back. Every agent that a request enters replaces its origin, so each link on the way
// pushes the origin that it saw onto the targets in `src`. `genReply` copies that stack into `dst`, and each link on
// the way back pops one name off it. For a client C of a master, and an operator in a child of its slave:
//
//     request   master to slave   src: C               the slave calls the master's link M
//               slave to child    src: C M             the child calls the slave's link S
//     reply     child to slave    dst: C M, target S   popped: M
//               slave to master   dst: C,   target M   popped: C
//
// The far side is free to write any name there. It is heard only by those who have sent it a request.
#include "QKLControl/links/QKLAccesserRemote.h"

#include "QKLControl/accessers/QKLWayBack.h"
#include "QKLCore/QKLGUID.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <algorithm>

namespace QKL {
namespace {

using Names = std::vector<std::string>;

Names destinationTargets(const QKLMessage& message)
{
    const auto found = message.root().child(Tag::Dst);
    return found ? found->values(Tag::Target) : Names();
}

void replaceTargets(QKLMessageIterator at, const Names& targets)
{
    at.removeChild(Tag::Target);
    at.appendValues(Tag::Target, targets);
}

/// Pops the next recipient off the way back. A message for a further host gets none: no link may pass it on.
void normalizeDestination(QKLMessage& message, Names wayBack)
{
    auto destination = *message.root().child(Tag::Dst);
    if (destination.value(Tag::Host).value_or(message.origin()) != message.origin())
        return;

    destination.removeChild(Tag::Host);
    message.setDestination(wayBack.back());
    wayBack.pop_back();
    replaceTargets(destination, wayBack);
}

/// The far side's own names for a message are no addresses here. The director matches them against subscriptions.
void keepTargets(QKLMessage& message, const Names& targets)
{
    message.root().append(Tag::KeptTargets).appendValues(Tag::Target, targets);
}

/// Over a link that was opened with connect, the recipient gets the far side's names as its `dst`.
void addressToUser(QKLMessage& message, std::string_view user, std::string_view index, const Names& targets)
{
    message.setDestination(user);
    auto destination = message.root().childOrAppend(Tag::Dst);
    replaceTargets(destination, targets);
    if (!index.empty())
        destination.setString(index, Tag::Index);
}

bool endsRequest(const QKLMessage& message)
{
    return isFinalAnswer(message) || (hasFlag(message, Flag::More) && hasFlag(message, Flag::Complex));
}

}  // namespace

void QKLAccesserRemotePrototype::patchOutgoingMessage(QKLMessage& message)
{
    auto root = message.root();
    const bool wasRouted = root.contains(Tag::Src);
    auto source = root.childOrAppend(Tag::Src);
    if (const auto sender = message.origin(); !sender.empty()) {
        source.append(Tag::Target, sender);
        if (hasFlag(message, Flag::WantsReply) && !m_requesters.contains(sender))
            m_requesters.emplace(sender);
    }
    // With a host a message reaches no subscribers, and the director's own start-up event is meant for them.
    if (wasRouted && !source.contains(Tag::Host))
        source.append(Tag::Host, m_localEID);

    // Without a host it was addressed to this link, and its real targets are those in `dst`.
    if (const auto destination = root.child(Tag::Dst); !destination || !destination->contains(Tag::Host))
        replaceTargets(root, destinationTargets(message));
}

bool QKLAccesserRemotePrototype::patchIncomingMessage(QKLMessage& message)
{
    auto root = message.root();
    const std::string sender(message.origin());
    const Names targets = message.targets();
    root.removeChild(Tag::Target);
    root.removeChild(Tag::KeptTargets);

    const Names wayBack = destinationTargets(message);
    // The instance that asked, before the way here rewrites `dst`.
    const std::string index(root.value("dst/index").value_or(""));
    const bool expected = !wayBack.empty() && m_requesters.contains(wayBack.back());
    if (m_requestSource.empty() || sender == m_id) {
        if (expected)
            normalizeDestination(message, wayBack);
        keepTargets(message, targets);
    } else if (expected && (wayBack.back() != m_requestSource || root.contains("dst/index"))) {
        // A connection is its owner's, who may use it from other clients and instances than the one that opened it.
        addressToUser(message, wayBack.back(), {}, targets);
    } else {
        addressToUser(message, m_requestSource, m_requestIndex, targets);
    }

    message.setOrigin(m_id);
    if (auto source = root.child(Tag::Src); source && !sender.empty())
        source->setString(sender, Tag::Target);
    if (isLate(message, wayBack, index))
        return false;
    if (endsRequest(message))
        forgetRequest(message, wayBack, index);
    else if (!hasFlag(message, Flag::Event))
        renewRequest(message, wayBack, index);
    return true;
}

namespace {

/// The clients of another agent all have one origin here and may use equal ids, so the whole way back is compared,
/// and so are the instances of one pool.
bool isAnswerTo(const QKLMessage& request, const QKLMessage& answer, const Names& wayBack, std::string_view index)
{
    if (request.id() != answer.id() || request.root().value("src/index").value_or("") != index)
        return false;
    return wayBack.empty() ? request.origin() == answer.destination() : wayBack == wayBackOf(request);
}

}  // namespace

void QKLAccesserRemotePrototype::forgetRequest(const QKLMessage& answer, const Names& wayBack, std::string_view index)
{
    const auto answered = std::ranges::find_if(m_remembered, [&](const rememberedMessage_t& record) {
        return isAnswerTo(*record.message, answer, wayBack, index);
    });
    if (answered == m_remembered.end())
        return;
    noteConnection(*answered->message, answer);
    m_remembered.erase(answered);
}

/// As the far side's own pool does, which lets an instance that reports on a request run for its whole time again.
void QKLAccesserRemotePrototype::renewRequest(const QKLMessage& report, const Names& wayBack, std::string_view index)
{
    const auto reported = std::ranges::find_if(m_remembered, [&](const rememberedMessage_t& record) {
        return isAnswerTo(*record.message, report, wayBack, index);
    });
    if (reported != m_remembered.end())
        reported->start = timeGetTime();
}

void QKLAccesserRemotePrototype::noteConnection(const QKLMessage& request, const QKLMessage& answer)
{
    const auto requester = request.origin();
    if (requester.empty() || findError(answer))
        return;
    if (request.root().contains("data/system/connect")) {
        const auto id = answer.root().value("data/system/id");
        if (!id || id->empty())
            return;
        // Those that the far side has ended by itself are forgotten only when their requester leaves.
        if (m_farConnections.count(requester) >= MAX_FAR_CONNECTIONS)
            m_farConnections.erase(m_farConnections.find(requester));
        QKLMessageHolder route = copyOf(request);
        route->root().removeChild(Tag::Data);  // and with it the password
        route = copyOf(*route);                // which leaves behind the room that the data took
        m_farConnections.emplace(std::string(requester), farConnection_t{std::string(*id), std::move(route)});
        return;
    }
    if (const auto closed = request.root().value("data/system/close/id")) {
        const auto [from, to] = m_farConnections.equal_range(requester);
        for (auto connection = from; connection != to; ++connection) {
            if (connection->second.id == *closed)
                return void(m_farConnections.erase(connection));
        }
    }
}

void QKLAccesserRemotePrototype::closeConnectionsOf(const std::string& gone)
{
    const auto [from, to] = m_farConnections.equal_range(gone);
    for (auto connection = from; connection != to && m_transport; ++connection) {
        // As the connect went, and under its token, which alone may close it there. Its answer goes no further.
        QKLMessageHolder close = copyOf(*connection->second.request);
        close->setID(generateID());
        close->setPriority(Priority::Reply);
        addSystemCommand(*close, "close").append(Tag::ID, connection->second.id);
        const auto own = m_ownRequests.emplace(close->id()).first;
        if (!m_transport->sendAside(close.release()))
            m_ownRequests.erase(own);
    }
    m_farConnections.erase(from, to);
}

bool QKLAccesserRemotePrototype::isLate(const QKLMessage& message, const Names& wayBack, std::string_view index)
{
    if (m_late.empty() || hasFlag(message, Flag::Event))
        return false;
    const auto late = std::ranges::find_if(
        m_late, [&](const lateRequest_t& request) { return isAnswerTo(*request.message, message, wayBack, index); });
    // The requester may have used the id again meanwhile.
    if (late == m_late.end() || std::ranges::any_of(m_remembered, [&](const rememberedMessage_t& record) {
            return isAnswerTo(*record.message, message, wayBack, index);
        }))
        return false;

    QKL_LOG(Warning, "[%s] %s: Dropped a late answer to %s", QKL_FUNCTION, m_id, message.id());
    if (endsRequest(message))
        m_late.erase(late);
    return true;
}

bool QKLAccesserRemotePrototype::handleDisconnected(const QKLMessage& notice)
{
    // Only the director's own notices have no token, and one with an index is about a single instance.
    if (notice.root().contains(Tag::SecurityToken))
        return false;
    const std::string gone(notice.origin());
    const std::string index(notice.root().value("src/index").value_or(""));

    // A connection is closed when whoever opened it leaves, so that it holds no session on the far side for nobody.
    if (!m_requestSource.empty() && gone == m_requestSource && index == m_requestIndex) {
        QKL_LOG(Info, "[%s] %s: Closing the connection, as %s has left", QKL_FUNCTION, m_id, gone);
        closeSoon();
        return false;
    }

    // Some commands are never answered, and a busy link may last for months.
    if (index.empty() && m_requesters.erase(gone) != 0) {
        std::erase_if(m_remembered, [&](const auto& record) { return record.message->origin() == gone; });
        // Another agent's requests come, as a client's do, by a connection that is named anew each time.
        std::erase_if(m_late, [&](const auto& late) { return late.message->origin() == gone; });
        closeConnectionsOf(gone);
    }
    return false;
}

}  // namespace QKL
