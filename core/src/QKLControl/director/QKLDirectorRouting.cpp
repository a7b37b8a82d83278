// Every message of the agent passes here. It is first addressed, which calls no recipient and so changes no table,
// and then delivered.
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLMessage/QKLPackets.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

namespace QKL {
namespace {

constexpr std::string_view MASTER_HOST = "master";
constexpr std::size_t USUAL_RECIPIENTS = 4;
/// What an error of routing adds to a reply, besides its parameter: the longest text, code and elements.
constexpr std::size_t ERROR_SIZE = 96;

void logIncoming(const QKLMessage& message)
{
    if (isLogged(LogLevel::Trace))
        QKL_LOG(Debug, "Incoming message\n%s", message.text());
    else
        QKL_LOG(Debug, "Incoming message id: %s", message.id());
}

/// Names the director in the source section, unless another has been there first. Says whether it names a host.
bool stampSource(QKLMessage& message, std::optional<QKLMessageIterator> source, std::string_view director)
{
    if (!source) {
        message.root().append(Tag::Src).append(Tag::SourceDirector, director);
        return false;
    }
    const auto [named, host] = source->firstOfEach({Tag::SourceDirector, Tag::Host});
    if (!named)
        source->append(Tag::SourceDirector, director);
    return host.has_value();
}

std::string_view destinationHost(const std::optional<QKLMessageIterator>& section)
{
    return (section ? section->value(Tag::Host) : std::nullopt).value_or(QKLDirectorPrototype::LOCAL_HOST);
}

/// A link may end before its credentials are ready, and anybody can subscribe to the name that it had.
bool holdsCredentials(const std::optional<QKLMessageIterator>& data)
{
    const auto manager = data ? data->child(Tag::SessionManager) : std::nullopt;
    return manager && manager->contains(Tag::LoginRecord);
}

bool canBeEntered(const QKLEnv& environment)
{
    return environment.isRunning() || environment.isRepairing() || environment.state == QKLEnv::State::Starting;
}

/// The names that have come before. Nearly every message has only a few, for which a set would be slow.
class SeenNames {
public:
    /// False when the name has come before.
    bool insert(std::string_view name)
    {
        if (m_many)
            return m_many->insert(name).second;
        const auto few = std::span(m_few).first(m_count);
        if (std::ranges::find(few, name) != few.end())
            return false;
        if (m_count == m_few.size())
            return spill(name);
        m_few[m_count++] = name;
        return true;
    }

private:
    /// Rare, and kept out of line so as not to weigh on the common case.
    [[gnu::noinline]] bool spill(std::string_view name)
    {
        m_many.emplace(m_few.begin(), m_few.end());
        return m_many->insert(name).second;
    }

    std::array<std::string_view, USUAL_RECIPIENTS> m_few;
    std::size_t m_count = 0;
    std::optional<std::unordered_set<std::string_view>> m_many;  ///< made once the few are not enough
};

}  // namespace

/// Where one message goes.
struct QKLDirectorPrototype::Delivery {
    Delivery(QKLMessage& message, const Accesser& sender)
        : message(message), sender(sender), fromLink(sender && sender->isRemote())
    {
    }

    void fail(int code, std::string_view parameter = {}) { errors.push_back({std::string(parameter), code}); }

    /// The far side of a link is not logged in here, and what it sends would run under this agent's own token.
    /// So it may neither command this agent nor speak through it to others. True when it just tried.
    bool forbidToLinks()
    {
        if (!fromLink)
            return false;
        QKL_LOG(Debug, "Message %s from link %s is for local delivery only", message.id(), sender->getID());
        if (hasFlag(message, Flag::WantsReply) && !std::exchange(forbidden, true))
            fail(ErrorCode::Unauthorized);
        return true;
    }

    void addRecipient(const Accesser& accesser)
    {
        if (!accesser->isRemote() || !forbidToLinks())
            recipients.push_back(accesser);
    }

    void addSystemCommand() { isSystemCommand = !forbidToLinks(); }

    /// A client runs no requests, so one that subscribed does not count for a request.
    std::size_t collectSubscribers(std::string_view name, const AccessersByName& subscriptions)
    {
        const bool isRequest = hasFlag(message, Flag::WantsReply);
        std::size_t count = 0;
        for (auto [entry, end] = subscriptions.equal_range(name); entry != end; ++entry) {
            if (isRequest && entry->second->getID().starts_with(CLIENT_PREFIX))
                continue;
            addRecipient(entry->second);
            ++count;
        }
        return count;
    }

    void dropRepeatedRecipients()
    {
        if (recipients.size() < 2)
            return;
        std::sort(recipients.begin(), recipients.end());
        recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
    }

    /// Asked only for a target that names no accesser, so that nearly no message looks into its body for this.
    bool mayNameSubscribers() const { return !fromOtherHost && !holdsCredentials(body); }

    QKLMessage& message;
    const Accesser& sender;
    const bool fromLink;
    bool fromOtherHost = false;
    std::optional<QKLMessageIterator> body;
    bool forbidden = false;

    bool isSystemCommand = false;
    /// The targets that stand for an accesser or for subscribers, each addressed once: a request may repeat one
    /// millions of times, and each time it would stand for all its subscribers again. The others are not kept, so
    /// this grows with the agent's tables, not with the request.
    SeenNames addressed;
    boost::container::small_vector<Accesser, USUAL_RECIPIENTS> recipients;
    std::vector<routingError_t> errors;
};

void QKLDirectorPrototype::handleIncoming(QKLMessage* message, const Accesser& accesser)
{
    QKLMessageHolder held(message);
    if (!message)
        return;
    logIncoming(*message);

    // A search for each would walk the root's children again and again, mostly for elements that are not there.
    const auto [carried, source, destination, body] =
        message->root().firstOfEach({Tag::SecurityToken, Tag::Src, Tag::Dst, Tag::Data});
    auto token = effectiveToken(carried ? carried->value() : std::nullopt);
    if (!token || !mayUseConnections(*message, token->getSID()))
        return defaultHandle(message, accesser, {{"Unauthorized request.", ErrorCode::Unauthorized}});
    const QKLTokenHolder requester(std::move(*token));

    Delivery delivery(*message, accesser);
    delivery.fromOtherHost = stampSource(*message, source, m_id);
    delivery.body = body;
    addressTo(destinationHost(destination), delivery);
    delivery.dropRepeatedRecipients();

    if (delivery.isSystemCommand)
        systemMessage(message, accesser);

    // A request is still needed after `send` to report a refusal, unless it cannot be refused. Anything else can itself
    // be the last copy.
    const bool wantsReply = hasFlag(*message, Flag::WantsReply);
    for (const auto& recipient : delivery.recipients) {
        const bool neededLater = (wantsReply && recipient->mayRefuse(*message)) || !delivery.errors.empty();
        if (!neededLater && recipient == delivery.recipients.back()) {
            deliver(std::move(held), recipient);
            return;
        }
        if (!deliver(copyOf(*message), recipient))
            notify(message, RequestEvent::Refused, {});
    }
    if (!delivery.errors.empty())
        defaultHandle(message, accesser, delivery.errors);
}

bool QKLDirectorPrototype::mayUseConnections(const QKLMessage& message, const QKLSID& user) const
{
    // Without a token a message is the agent's own, such as a notice that a connection's peer is gone, and the
    // agent may do anything. A client's message always carries the token that its connection wrote.
    if (ConnectionsTokenMap.empty() || user == QKLToken::getAgentToken().getSID())
        return true;
    for (const auto target : message.root().children(Tag::Target)) {
        const auto connection = ConnectionsTokenMap.find(target.value().value_or(""));
        if (connection != ConnectionsTokenMap.end() && connection->second.owner != user)
            return false;
    }
    return true;
}

bool QKLDirectorPrototype::deliver(QKLMessageHolder message, const Accesser& recipient) const
{
    if (recipient->isRemote()) {
        const auto connection = ConnectionsTokenMap.find(recipient->getID());
        if (connection != ConnectionsTokenMap.end() && connection->second.ownLogin)
            message->root().removeChild(Tag::SecurityToken);
    }
    return recipient->send(message.release());
}

template <class Way>
void QKLDirectorPrototype::addressRemote(const std::string& destination, const Way& way, Delivery& delivery)
{
    if (delivery.forbidToLinks())
        return;
    if (const Accesser link = remoteMessage(&delivery.message, delivery.sender, destination, way)) {
        QKL_LOG(Debug, "Remote message (id: %s, accesser: %s)", destination, link->getID());
        delivery.recipients.push_back(link);
    }
}

void QKLDirectorPrototype::addressTo(std::string_view host, Delivery& delivery)
{
    if (host == MASTER_HOST)
        host = m_master;
    if (host == LOCAL_HOST)
        return addressTargets(delivery);

    const QKLEID eid(host);
    if (eid.isValid() && eid == getEID())
        return addressTargets(delivery);

    // The table's own spelling names the link, so that there is one link however a client spells the EID.
    if (const auto route = m_routingTable.find(host); route != m_routingTable.end()) {
        if (route->second.address == LOCAL_HOST)
            return addressTargets(delivery);
        return addressRemote(route->first, route->second, delivery);
    }

    if (!eid.isValid())
        return delivery.fail(ErrorCode::DestinationUnknown);
    addressEnvironment(eid, delivery);
}

void QKLDirectorPrototype::addressEnvironment(const QKLEID& eid, Delivery& delivery)
{
    const QKLEID parent = findParentID(eid);
    if (!parent.isValid())
        return delivery.fail(ErrorCode::DestinationUnreachable);

    QKLEnvPtr child;
    if (parent == getEID()) {
        child = envCache()->getEnvCopy(eid);
        if (!child)
            return delivery.fail(ErrorCode::ContainerNotFound);
        if (!canBeEntered(*child))
            return delivery.fail(ErrorCode::ContainerNotStarted);
    }

    const auto route = m_routingTable.find(parent.toString());
    if (route == m_routingTable.end()) {
        QKL_LOG(Warning,
                "Packet arrived with valid dst::eid and existing parentEID, but no routing information was available.");
        return delivery.fail(ErrorCode::NoRoute);
    }
    if (child)
        addressRemote(eid.toString(), child, delivery);
    else
        addressRemote(route->first, route->second, delivery);
}

QKLEID QKLDirectorPrototype::findParentID(const QKLEID& eid) const
{
    const auto known = envCache()->getEnvList();
    if (!eid.isValid() || !known)
        return {};

    // A chain that is longer than the list runs in a circle.
    QKLEID current = eid;
    for (std::size_t steps = 0; steps <= known->size(); ++steps) {
        const auto found = known->find(current);
        if (found == known->end()) {
            const QKLEID master(m_master);
            return master != getEID() ? master : QKLEID();
        }
        const QKLEID& parent = found->second.getParentEID();
        if (!parent.isValid())
            return current;
        if (parent == getEID())
            return parent;
        current = parent;
    }
    return {};
}

void QKLDirectorPrototype::addressTargets(Delivery& delivery) const
{
    const auto targets = delivery.message.root().children(Tag::Target);
    if (targets.begin() == targets.end())
        return delivery.addSystemCommand();

    bool anyNamed = false;
    for (const auto element : targets) {
        const std::string_view target = element.value().value_or("");
        if (target.empty()) {
            QKL_LOG(Debug, "Target tag is empty %s", target);
            continue;
        }
        anyNamed = true;
        addressTarget(target, delivery);
    }
    if (!anyNamed && hasFlag(delivery.message, Flag::WantsReply))
        delivery.fail(ErrorCode::TargetNotFound);
}

void QKLDirectorPrototype::addressTarget(std::string_view target, Delivery& delivery) const
{
    QKL_LOG(Debug, "Target: %s", target);
    if (target == m_id)
        return delivery.addSystemCommand();
    if (const auto found = QKLAccessersMap.find(target); found != QKLAccessersMap.end()) {
        if (!delivery.addressed.insert(found->first))
            return;
        // A link that everybody shares is entered only by `dst/host`. By its name a request would pass the check at
        // a child's door, or command the far side's connection, which could then end the link for all.
        const bool sharedLink = found->second->isRemote() && !ConnectionsTokenMap.contains(target);
        if (sharedLink && !delivery.fromLink && hasFlag(delivery.message, Flag::WantsReply))
            return delivery.fail(ErrorCode::Unauthorized);
        return delivery.addRecipient(found->second);
    }

    std::size_t subscribers = 0;
    if (delivery.mayNameSubscribers()) {
        const bool subscribed = m_clientSubscriptions.contains(target) || m_internalSubscriptions.contains(target);
        if (subscribed && !delivery.addressed.insert(target))
            return;
        subscribers += delivery.collectSubscribers(target, m_clientSubscriptions);
        subscribers += delivery.collectSubscribers(target, m_internalSubscriptions);
    }
    if (subscribers == 0)
        delivery.fail(ErrorCode::TargetNotFound, target);
}

void QKLDirectorPrototype::defaultHandle(QKLMessage* message, const Accesser& accesser,
                                         const std::vector<routingError_t>& errors)
{
    if (!accesser || message->origin().empty() || !hasFlag(*message, Flag::WantsReply))
        return;

    // A request may hold a million targets. Making each reply anew would read all of them each time, and the
    // replies together may not take more than one reply could.
    auto skeleton = makeReply(*message, m_id);
    skeleton->setVersion(Version::Current);
    const std::size_t skeletonSize = skeleton->binarySize();
    std::set<std::pair<int, std::string_view>> answered;
    std::vector<QKLMessageHolder> replies;
    std::size_t total = 0;
    for (const auto& error : errors) {
        if (!answered.emplace(error.code, error.parameter).second)
            continue;
        QKLMessageHolder reply(skeleton->clone());
        auto body = reply->body();
        saddError(&body, QKLErrors, error.code, error.parameter);
        total += skeletonSize + ERROR_SIZE + error.parameter.size();
        if (total > Replies::Solid::REPLY_LIMIT) {
            replies.clear();
            auto refusal = skeleton->body();
            saddError(&refusal, QKLErrors, ErrorCode::LimitExceeded, "packet size exceeds the limit");
            replies.push_back(std::move(skeleton));
            break;
        }
        replies.push_back(std::move(reply));
    }
    for (auto& reply : replies)
        accesser->send(reply.release());
}

}  // namespace QKL
