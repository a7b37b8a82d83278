#include "QKLControl/director/QKLGenDirector.h"

#include "QKLControl/accessers/QKLAccesserCompat.h"
#include "QKLCore/QKLException.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>
#include <iterator>

namespace QKL {
namespace {

using Compat = QKLAccesserCompatPrototype;

/// Sends each link the command for these names. Throws `QKLException`, after trying all, when one refused it.
void sendToAgents(const std::vector<std::string>& names, const std::vector<Ref<QKLAccesserPrototype>>& links,
                  Tag command, std::string_view director)
{
    if (names.empty())
        return;
    const auto request = makeRequest(director, {});
    addSystemCommand(*request, command).appendValues(Tag::Name, names);

    bool refused = false;
    for (const auto& link : links)
        refused |= !link->send(request->clone());
    if (refused)
        throw QKLException(-1, "a->send");
}

/// Invalid unless the message is the start-up event of another agent, in the copy that names its host.
QKLEID startedAgent(const QKLMessage& message)
{
    if (hasFlag(message, Flag::WantsReply) || !message.hasTarget(QKLStartupEvent::subscriptionName))
        return {};
    return QKLEID(message.root().value("src/host").value_or(""));
}

bool carriesFullAccess(const QKLMessage& message)
{
    const QKLTokenHolder sender(message.root().get<QKLToken>(Tag::SecurityToken).value_or(QKLToken()));
    return QKLAccessChecker::getClientContext().hasFullAccess();
}

}  // namespace

QKLGenDirectorPrototype::QKLGenDirectorPrototype(const std::string& name, const Ref<QKLEventLoopPrototype>& loop)
    : QKLDirectorPrototype(name, loop)
{
}

bool QKLGenDirectorPrototype::isOnManaged() const
{
    return !m_master.empty() && QKLEID(m_master) != getEID();
}

// Start-up, configuration and the end

int QKLGenDirectorPrototype::loadAll(QKLMessage* configuration)
{
    const int result = QKLDirectorPrototype::loadAll(configuration);
    if (result == 0)
        onNextPass([this] { announceStartup(); });
    return result;
}

QKLMessageHolder QKLGenDirectorPrototype::createStartupEvent() const
{
    return QKLMessageHolder(createLifecycleEventMessage(QKLStartupEvent(getEID()), getEID(), m_id));
}

void QKLGenDirectorPrototype::announceStartup()
{
    handleIncoming(createStartupEvent().release(), nullptr);
    if (const auto route = m_routingTable.find(m_master); route != m_routingTable.end() && isOnManaged())
        sendStartupToMaster(route->second);
}

void QKLGenDirectorPrototype::sendStartupToMaster(const QKLConnectionInfo& route)
{
    auto event = createStartupEvent();
    const Accesser master = remoteMessage(event.get(), nullptr, m_master, route);
    if (!master)
        return;

    // The first copy is for the master's subscribers.
    auto destination = event->root().append(Tag::Dst);
    destination.appendValues(Tag::Target, event->targets());
    master->send(event->clone());

    // The second is for its link to this agent. With a source section it gets a host, and so passes them by.
    destination.append(Tag::Target).put(getEID());
    event->root().append(Tag::Src).append(Tag::SourceDirector, m_id);
    event->setPriority(Priority::Session);
    master->send(event.release());
}

int QKLGenDirectorPrototype::reconfigure()
{
    QKLDirectorPrototype::reconfigure();
    if (!m_configuration)
        return 0;
    if (const auto section = configurationSection(m_configuration.get(), m_id))
        m_clientQueueLimit = section->intValue("client/queue").value_or(m_clientQueueLimit);

    auto event = copyOf(*m_configuration);
    event->setID("0");
    event->setType(0);
    event->root().removeChild(Tag::Origin);
    event->setDestination(QKLConfiguration::subscriptionName);
    handleIncoming(event.release(), nullptr);
    return 0;
}

void QKLGenDirectorPrototype::disconnect(const Accesser& accesser)
{
    const Accesser gone = accesser;
    if (isUpstream(gone))
        QKL_LOG(Warning, "[%s] Lost connection to Operation Director - exiting.", m_id);
    if (gone == m_compatAccesser)
        m_compatAccesser = nullptr;

    // The slaves would go on sending what only this one wanted.
    const auto isGone = [&](const auto& entry) { return entry.second == gone; };
    const bool subscribed = !isOnManaged() && std::ranges::any_of(m_internalSubscriptions, isGone);
    const Names before = subscribed ? getInternalSubscriptionNames() : Names();
    QKLDirectorPrototype::disconnect(gone);
    if (!subscribed || m_stopping)
        return;
    Names given;
    std::ranges::set_difference(before, getInternalSubscriptionNames(), std::back_inserter(given));
    tellSlaves(given, Tag::Unsubscribe);
}

void QKLGenDirectorPrototype::closeLinks()
{
    QKLDirectorPrototype::closeLinks();
    if (const Accesser module = m_compatAccesser)
        module->terminate(nullptr, nullptr);
}

// Subscriptions across the group

void QKLGenDirectorPrototype::handleIncoming(QKLMessage* message, const Accesser& accesser)
{
    if (!message)
        return;
    const QKLEID started = m_internalSubscriptions.empty() ? QKLEID() : startedAgent(*message);
    if (accesser && accesser->isRemote() && m_routingTable.contains(accesser->getID()))
        adoptKeptTargets(*message);
    QKLDirectorPrototype::handleIncoming(message, accesser);

    if (started.isValid())
        resubscribeOn(started);
}

/// A slave that has just started knows no subscriptions, and a new link brings them.
void QKLGenDirectorPrototype::resubscribeOn(const QKLEID& slave)
{
    const auto route = m_routingTable.find(slave.toString());
    if (route != m_routingTable.end() && m_groupSlaves.contains(slave) && !isOnManaged() && !m_stopping)
        remoteMessage(nullptr, nullptr, route->first, route->second);
}

void QKLGenDirectorPrototype::adoptKeptTargets(QKLMessage& message) const
{
    auto kept = message.root().child(Tag::KeptTargets);
    if (!kept)
        return;
    for (const auto target : kept->children(Tag::Target)) {
        if (const auto name = target.value().value_or(""); m_internalSubscriptions.contains(name))
            message.addSubscriptionName(name);
    }
    kept->remove();
}

int QKLGenDirectorPrototype::subscribe(QKLMessageIterator* request, QKLMessageIterator* reply, int mode)
{
    if (mode == SUBSCRIBE && answersFit(*request, *reply)) {
        for (const QKLMessageIterator element : request->children(Tag::Name)) {
            if (m_compatAccesser)
                break;
            if (const std::string name(element.value().value_or("")); !name.empty() && maySubscribe(name))
                createCompatAccesser(nullptr, name);
        }
    }
    if (isOnManaged())
        return QKLDirectorPrototype::subscribe(request, reply, mode);
    return subscribeOnMaster(request, reply, mode);
}

bool QKLGenDirectorPrototype::maySubscribe(std::string_view name) const
{
    // That event holds all that get_configuration would answer, and the module's log every client's answers.
    const bool inspects = name == QKLConfiguration::subscriptionName || name == COMPAT_LOG_SUBSCRIPTION;
    if (inspects && !hasRight(Right::Inspect))
        return false;
    // A subscriber is found ahead of the module, and would take its requests.
    return !Compat::isCompat(name) && QKLDirectorPrototype::maySubscribe(name);
}

int QKLGenDirectorPrototype::subscribeOnMaster(QKLMessageIterator* request, QKLMessageIterator* reply, int mode)
{
    const Names before = getInternalSubscriptionNames();
    const int result = QKLDirectorPrototype::subscribe(request, reply, mode);
    Names changed;
    std::ranges::set_symmetric_difference(before, getInternalSubscriptionNames(), std::back_inserter(changed));
    tellSlaves(changed, mode == SUBSCRIBE ? Tag::Subscribe : Tag::Unsubscribe);
    return result;
}

void QKLGenDirectorPrototype::tellSlaves(const Names& names, Tag command)
{
    try {
        sendToAgents(names, getSlaveAccessers(), command, m_id);
    } catch (const QKLException& failure) {
        QKL_LOG(Error, "[%s] : cannot send subscriptions to slave agents: %s.", QKL_FUNCTION, failure.what());
    }
}

QKLDirectorPrototype::Accesser QKLGenDirectorPrototype::remoteMessage(QKLMessage* message, const Accesser& accesser,
                                                                      const std::string& destination,
                                                                      const QKLConnectionInfo& route)
{
    if (Accesser known = findAccesser(destination))
        return known;
    Accesser link = QKLDirectorPrototype::remoteMessage(message, accesser, destination, route);
    if (!link || isOnManaged())
        return link;

    try {
        sendToAgents(getInternalSubscriptionNames(), {link}, Tag::Subscribe, m_id);
        return link;
    } catch (const QKLException& failure) {
        QKL_LOG(Error, "[%s] : cannot send subscriptions to slave agent %s: %s.", QKL_FUNCTION, destination,
                failure.what());
        link->terminate(nullptr, nullptr);
        notify(message, RequestEvent::LinkClosed, destination);
        return nullptr;
    }
}

QKLGenDirectorPrototype::Names QKLGenDirectorPrototype::getInternalSubscriptionNames() const
{
    Names names;
    for (const auto& entry : m_internalSubscriptions) {
        if (names.empty() || names.back() != entry.first)
            names.push_back(entry.first);
    }
    return names;
}

std::vector<QKLDirectorPrototype::Accesser> QKLGenDirectorPrototype::getSlaveAccessers() const
{
    std::vector<Accesser> links;
    for (const auto& route : m_routingTable) {
        if (Accesser link = findAccesser(route.first))
            links.push_back(std::move(link));
    }
    return links;
}

// The compatibility module

void QKLGenDirectorPrototype::createCompatAccesser(const QKLMessage* request, std::string_view subscription)
{
    if (!m_compatAccesser && !m_stopping)
        m_compatAccesser = Compat::checkAndCreate(this, request, subscription);
}

void QKLGenDirectorPrototype::defaultHandle(QKLMessage* message, const Accesser& accesser,
                                            const std::vector<routingError_t>& errors)
{
    const std::string destination(message->destination());
    const bool unknownTarget = !errors.empty() && errors.front().code == ErrorCode::TargetNotFound;
    const bool destinationUnknown = unknownTarget && errors.front().parameter == destination;
    if (destinationUnknown && offerToCompat(*message, accesser)) {
        // That target is the module's to answer. Any other that names nothing is answered as it is beside any
        // other recipient.
        std::vector<routingError_t> others;
        std::ranges::copy_if(errors, std::back_inserter(others), [&](const routingError_t& error) {
            return error.code != errors.front().code || error.parameter != errors.front().parameter;
        });
        if (!others.empty())
            QKLDirectorPrototype::defaultHandle(message, accesser, others);
        return;
    }
    if (hasFlag(*message, Flag::WantsReply))
        return QKLDirectorPrototype::defaultHandle(message, accesser, errors);

    // Two that are both gone would send each other notices for ever.
    const bool isNotice = message->root().contains("data/system/broadcast/disconnected");
    const bool destinationReached = unknownTarget && !destinationUnknown;
    if (isNotice || destinationReached || message->origin().empty())
        return;
    broadcastDisconnect(accesser, destination, {}, std::string(message->origin()),
                        std::string(message->root().value("src/index").value_or("")), std::string(message->id()));
}

bool QKLGenDirectorPrototype::offerToCompat(const QKLMessage& message, const Accesser& accesser)
{
    // The far side of a link could write any token into a message.
    if (accesser && accesser->isRemote())
        return false;
    if (!Compat::isCompat(message.destination()))
        return false;
    // Whoever may not use the module does not get to make the agent reach for it.
    if (!carriesFullAccess(message)) {
        auto refusal = makeReply(message, m_id);
        auto root = refusal->root();
        refuse(&root, ErrorCode::Unauthorized);
        if (accesser)
            accesser->send(refusal.release());
        return true;
    }
    createCompatAccesser(&message, {});
    const Accesser module = m_compatAccesser;
    if (!module)
        return false;
    // A module that does not read takes no more requests for a while, and the requester hears so at once.
    if (!module->send(message.clone())) {
        const QKLMessageHolder refused(message.clone());
        notify(refused.get(), RequestEvent::Refused, {});
    }
    return true;
}

int QKLGenDirectorPrototype::cancelInternal(QKLMessage* request, const std::string& id, const std::string& origin,
                                            const std::string& target, bool global, int& code)
{
    const Accesser module = m_compatAccesser;
    if (!module || !Compat::isCompat(target)) {
        const int result = QKLDirectorPrototype::cancelInternal(request, id, origin, target, global, code);
        if (result == CANCEL_DECIDED || !module)
            return result;
    }

    if (module->cancel(id, origin, request, global) != 0) {
        code = ErrorCode::NoSuchMessage;
        return CANCEL_DECIDED;
    }
    // A module that has not spoken yet has seen neither the request nor this cancel.
    return Compat::m_QKAclientID.get().empty() ? CANCEL_DECIDED : CANCEL_PASSED_ON;
}

}  // namespace QKL
