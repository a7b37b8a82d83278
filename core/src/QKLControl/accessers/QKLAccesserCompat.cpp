#include "QKLControl/accessers/QKLAccesserCompat.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLTransport.h"
#include "QKLControl/accessers/QKLWayBack.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>

namespace QKL {

QKLSetting<std::string>& QKLAccesserCompatPrototype::m_QKAclientID = *new QKLSetting<std::string>;
Ref<QKLVocMap>& QKLAccesserCompatPrototype::m_namesRead = *new Ref<QKLVocMap>;

Ref<QKLAccesserCompatPrototype> QKLAccesserCompatPrototype::checkAndCreate(const Ref<QKLOperatorPrototype>& owner,
                                                                           const QKLMessage* request,
                                                                           std::string_view subscription)
{
    if ((request && !isCompat(request->destination())) || (!subscription.empty() && !isSubscription(subscription)))
        return nullptr;

    if (QKLClock::now() >= m_unreachableUntil) {
        // On a loop the pipe connects on later passes, and only a module that is not there fails at once.
        const auto pipe = makeRef<QKLTransportPrototype>(nullptr, QKLTransportBase::NO_ID);
        pipe->setMessageType(false);
        const QKLConnectivityInfo module(QKLNamedPipePrototype::getClassName(), MODULE_ADDRESS);
        if (pipe->initialize(owner->getEventLoop()) == 0 && pipe->connect(&module) == 0) {
            Ref<QKLAccesserCompatPrototype> made(new QKLAccesserCompatPrototype(pipe, owner, {}));
            pipe->setAccesser(made);
            made->set(MODULE_PATIENCE, 0);
            made->eventLoop()->addHandler(made);
            m_logReported = false;
            return made;
        }
        giveUpForAWhile();
    }
    logError("can't connect to REVeded compat module");
    return nullptr;
}

bool QKLAccesserCompatPrototype::isCompat(std::string_view name)
{
    loadNames();
    return m_compatTargets.contains(name);
}

bool QKLAccesserCompatPrototype::isSubscription(std::string_view name)
{
    loadNames();
    return m_compatSubscriptions.contains(name);
}

void QKLAccesserCompatPrototype::giveUpForAWhile()
{
    m_unreachableUntil = QKLClock::now() + RETRY_PAUSE;
}

void QKLAccesserCompatPrototype::loadNames()
{
    if (!m_compatTargets.empty() && !m_compatSubscriptions.empty())
        return;

    // The cache keeps a vocabulary for good, and most name nothing for the module: looking again would only walk
    // through all of it once more.
    const auto vocabulary = vocCacheLocal()->getVocabulary();
    if (vocabulary == m_namesRead)
        return;
    m_namesRead = vocabulary;
    if (m_compatTargets.empty())
        loadFromVocabulary(vocabulary, m_compatTargets, "compat_operators");
    if (m_compatSubscriptions.empty())
        loadFromVocabulary(vocabulary, m_compatSubscriptions, "compat_operators_subscribe");
}

int QKLAccesserCompatPrototype::loadFromVocabulary(const Ref<QKLVocMap>& vocabulary, Names& names,
                                                   std::string_view category)
{
    const auto entry = vocabulary ? vocabulary->readCategory(category) : nullptr;
    for (int found = entry ? entry->firstParameter() : -1; found == 0; found = entry->nextParameter()) {
        if (std::string id; entry->getID(id) == 0)
            names.insert(std::move(id));
    }
    return 0;
}

int QKLAccesserCompatPrototype::subscribeToEvents(const Ref<QKLNamedPipePrototype>& pipe, const std::string& clientID)
{
    auto request = makePacket();
    request->setRootName("packet");
    request->setVersion(Version::Compat);
    request->setOrigin(clientID);
    auto command = addSystemCommand(*request, Tag::Subscribe);
    for (const auto& name : m_compatSubscriptions)
        command.append(Tag::Name, name);
    return pipe->post(request.release()) == 0 ? 0 : -1;  // a write that waited would hold up the loop
}

void QKLAccesserCompatPrototype::logError(const std::string& text)
{
    if (!std::exchange(m_logReported, true))
        QKL_LOG(Error, "%s", text);
    setErrorText(text);
}

QKLAccesserCompatPrototype::QKLAccesserCompatPrototype(const Ref<QKLTransportPrototype>& pipe,
                                                       const Ref<QKLOperatorPrototype>& owner,
                                                       const std::string& clientID)
    : QKLAccesserOncePrototype(owner, pipe), m_pipe(pipe)
{
    QKLAccesserOncePrototype::setID("compat_module");
    m_QKAclientID.set(clientID);
}

QKLAccesserCompatPrototype::~QKLAccesserCompatPrototype() = default;

void QKLAccesserCompatPrototype::timeoutEvent(std::int64_t, unsigned)
{
    const Ref<QKLAccesserCompatPrototype> self(this);
    eventLoop()->delHandler(self);
    if (!m_transport || !m_QKAclientID.get().empty())
        return;
    QKL_LOG(Warning, "The compatibility module has not answered within %d seconds", MODULE_PATIENCE);
    giveUpForAWhile();
    terminate(nullptr, nullptr);
}

bool QKLAccesserCompatPrototype::send(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    if (!m_transport)
        return false;
    const std::string clientID = m_QKAclientID.get();
    if (clientID.empty() && m_pending.size() >= static_cast<unsigned>(getQueueLimit())) {
        // Answered here, since a refusal would be answered as if there were no module.
        logDroppedMessage(getID(), message);
        m_operator->notify(message, RequestEvent::Dropped, {});
        return true;
    }

    const std::string id = generateID();
    auto root = message->root();
    const bool routeAdded = !root.contains(Tag::Session);
    if (hasFlag(*message, Flag::WantsReply)) {
        auto request = copyOf(*message);
        request->root().removeChild(Tag::Data);
        m_requests.emplace(id, compatRequest_t{copyOf(*request), routeAdded});  // this copy has no room for the data
    }

    message->setID(id);
    message->setVersion(std::min(message->version().value_or(Version::Compat), Version::Compat));
    if (routeAdded)
        root.append(Tag::Session, message->origin());

    if (clientID.empty()) {
        m_pending.push_back(std::move(held));
        return true;
    }
    if (auto destination = root.child(Tag::Dst))
        destination->removeChild(Tag::Host);
    if (passOn(std::move(held), clientID, write))
        return true;
    m_requests.erase(id);  // the caller answers it
    return false;
}

bool QKLAccesserCompatPrototype::passOn(QKLMessageHolder message, const std::string& clientID, int write)
{
    message->setOrigin(clientID);
    message->root().removeChild(Tag::SecurityToken);
    return QKLAccesserOncePrototype::send(message.release(), write);
}

void QKLAccesserCompatPrototype::handleIncoming(QKLMessage* message, const Transport& transport)
{
    QKLMessageHolder held(message);
    convertNamespaces(*message);
    if (const std::string clientID = m_QKAclientID.get(); !clientID.empty())
        restoreReply(*message, clientID);
    else if (!message->destination().empty())
        start(std::string(message->destination()));
    QKLAccesserOncePrototype::handleIncoming(held.release(), transport);
}

void QKLAccesserCompatPrototype::start(const std::string& clientID)
{
    eventLoop()->delHandler(Ref<QKLAccesserCompatPrototype>(this));
    m_QKAclientID.set(clientID);
    subscribeToEvents(m_pipe, clientID);
    const Ref<QKLAccesserPrototype> self(this);
    for (auto& message : std::exchange(m_pending, {})) {
        const std::string id(message->id());
        if (passOn(std::move(message), clientID, Write::Default))
            continue;
        // Those behind one that the module does not take are refused, as they would be had it spoken before.
        if (auto refused = m_requests.extract(id))
            m_operator->notify(refused.mapped().request.get(), RequestEvent::Refused, {});
    }
}

void QKLAccesserCompatPrototype::restoreReply(QKLMessage& reply, const std::string& clientID)
{
    const bool forRequester = reply.hasTarget(clientID);
    const bool forLog = reply.hasTarget(COMPAT_LOG_SUBSCRIPTION);
    const auto entry = m_requests.find(reply.id());
    if (entry == m_requests.end() || !(forRequester || forLog))
        return;

    const compatRequest_t& record = entry->second;
    reply.setID(record.request->id());
    if (record.routeAdded)
        reply.root().removeChild(Tag::Session);
    if (!forRequester)
        return;

    reply.setDestination(record.request->origin());
    if (forLog)
        reply.addSubscriptionName(COMPAT_LOG_SUBSCRIPTION);
    if (!hasFlag(reply, Flag::More))
        m_requests.erase(entry);
}

int QKLAccesserCompatPrototype::cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage,
                                       bool anySource)
{
    const auto way = wayBackOf(*cancelMessage);
    const auto isMeant = [&](const QKLMessage& request, bool ofAnybody) {
        return cmpMessage(&request, id, source, ofAnybody) && (ofAnybody || cameBy(request, way));
    };
    if (m_QKAclientID.get().empty())
        return cancelHeld([&](const QKLMessage& request) { return isMeant(request, anySource); });

    // Several senders may use one id, and the canceller's own request is the likeliest to be meant.
    for (const bool ofAnybody : {false, true}) {
        for (const auto& [moduleID, record] : m_requests) {
            if (isMeant(*record.request, ofAnybody))
                return send(bareCancel(*cancelMessage, moduleID).release()) ? 0 : -1;
        }
    }
    return -1;
}

int QKLAccesserCompatPrototype::cancelHeld(const std::function<bool(const QKLMessage&)>& isMeant)
{
    std::vector<QKLMessageHolder> cancelled;
    std::erase_if(m_pending, [&](const QKLMessageHolder& message) {
        const auto entry = m_requests.find(message->id());
        if (entry == m_requests.end() || !isMeant(*entry->second.request))
            return false;
        cancelled.push_back(std::move(m_requests.extract(entry).mapped().request));
        return true;
    });
    for (const auto& request : cancelled)
        m_operator->notify(request.get(), RequestEvent::Cancelled, {});
    return cancelled.empty() ? -1 : 0;
}

int QKLAccesserCompatPrototype::terminate(QKLMessage* cancelMessage, const Transport& transport)
{
    const Ref<QKLAccesserPrototype> self(this);
    const int result = QKLAccesserOncePrototype::terminate(cancelMessage, transport);
    // No owner waits for this accesser, so its loop may have stopped before the pipe reports the close.
    if (!cancelMessage && m_transport)
        disconnect(m_transport);
    return result;
}

void QKLAccesserCompatPrototype::disconnect(const Transport& transport)
{
    const Ref<QKLAccesserPrototype> self(this);
    if (m_QKAclientID.get().empty())
        giveUpForAWhile();  // one that goes before it has spoken serves no better than one that is not there
    const auto lost = std::exchange(m_requests, {});
    m_pending.clear();
    QKLAccesserOncePrototype::disconnect(transport);
    for (const auto& entry : lost)
        m_operator->notify(entry.second.request.get(), RequestEvent::Lost, {});
}

void QKLAccesserCompatPrototype::convertNamespaces(QKLMessage& message)
{
    convertNamespacesInternal(message.root(), Namespace::None);
}

/// The module declares a namespace on the parent of the elements that it is meant for.
void QKLAccesserCompatPrototype::convertNamespacesInternal(QKLMessageIterator element, Namespace inherited)
{
    const Namespace own = element.getNSID();
    element.setCurrentNS(inherited);
    for (const auto child : element.children())
        convertNamespacesInternal(child, own != Namespace::None ? own : inherited);
}

}  // namespace QKL
