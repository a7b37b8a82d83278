// The queue of an accesser, and the way of a request through it.
//
// Every call into the owner may come back here and change the queue. So no reference into the queue is kept across
// such a call: an entry is found again by its place, and the owner is only shown messages that nothing can destroy
// while it looks at them.
#include "QKLControl/accessers/QKLAccesser.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLControl/accessers/QKLWayBack.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"

#include <limits>

namespace QKL {

namespace {

class RaisedFlag : private noncopyable {
public:
    explicit RaisedFlag(bool& flag) : m_flag(flag) { m_flag = true; }
    ~RaisedFlag() { m_flag = false; }

private:
    bool& m_flag;
};

}  // namespace

QKLAccesserPrototype::QKLAccesserPrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory)
    : m_operator(owner),
      m_factory(factory),
      m_queueLimit(factory ? factory->getQueueLimit() : QKLOpFactory::DEFAULT_QUEUE_LIMIT)
{
}

QKLAccesserPrototype::~QKLAccesserPrototype()
{
    // The destructor that called this one may itself lie in the library, which must stay until that has returned.
    if (m_libraryGuard.unique() && m_operator && eventLoop())
        eventLoop()->invoke([guard = m_libraryGuard] {});
}

bool QKLAccesserPrototype::send(QKLMessage* message, int)
{
    QKLMessageHolder held(message);
    if (m_terminated) {
        logDroppedMessage(getID(), message);
        return false;
    }

    const Ref<QKLAccesserPrototype> self(this);
    if (m_queueLimit == 0)
        return sendUnqueued(std::move(held));

    auto place = queueMessage(held);
    const bool neededRoom = !place;
    if (neededRoom) {
        unqueue();
        if (isFull())
            return refuse(std::move(held));
        place = m_queue.insert(std::move(held));
    }

    unqueue();
    if (auto* entry = m_queue.find(*place)) {
        entry->waited = true;
        if (!neededRoom)
            m_queue.show(*entry, [&](QKLMessage& request) { m_operator->notify(&request, RequestEvent::Queued, {}); });
    }
    return true;
}

std::optional<QKLRequestQueue::Place> QKLAccesserPrototype::queueMessage(QKLMessageHolder& message)
{
    if (const int timeout = message->timeout())
        message->setPriority(recalculatePriority(message->priority(), timeout));
    if (!isFull())
        return m_queue.insert(std::move(message));

    const QKLMessage& arriving = *message;
    const auto place = m_queue.insert(std::move(message));
    logOverflow(arriving, *m_queue.back().message);
    auto dropped = m_queue.take(m_queue.back().place);
    if (dropped.place == place) {
        message = std::move(dropped.message);
        return std::nullopt;
    }
    m_operator->notify(dropped.message.get(), RequestEvent::Dropped, {});
    return place;
}

/// With a queue limit of 0, a request is dispatched at once or not at all.
bool QKLAccesserPrototype::sendUnqueued(QKLMessageHolder message)
{
    const auto place = m_queue.insert(std::move(message));
    unqueue();
    if (!m_queue.find(place))
        return true;

    if (m_queue.size() > 1)
        QKL_LOG(Error, "Message queue contains more than one message (%zu)", m_queue.size());
    return refuse(m_queue.take(place).message);
}

bool QKLAccesserPrototype::isFull() const
{
    return m_queue.size() >= static_cast<unsigned>(m_queueLimit);
}

void QKLAccesserPrototype::logOverflow(const QKLMessage& arriving, const QKLMessage& dropped) const
{
    QKL_LOG(Error, "Queue exceeded, message dropped: %s, Queue Size: %zu, Queue Limit: %u", arriving.id(),
            m_queue.size(), m_queueLimit);
    if (isLogged(LogLevel::Debug))
        logDroppedMessage(arriving.id(), &dropped);
}

/// The report is the requester's one answer. Were it told of a refusal as well, it would have two.
bool QKLAccesserPrototype::refuse(QKLMessageHolder message)
{
    logDroppedMessage(getID(), message.get());
    m_operator->notify(message.get(), RequestEvent::Dropped, {});
    return isReported(*message);
}

void QKLAccesserPrototype::logDroppedMessage(std::string_view prefix, const QKLMessage* message)
{
    if (isLogged(LogLevel::Trace))
        QKL_LOG(Warning, "%s: Message was dropped \n%s", prefix, message->text());
    else
        QKL_LOG(Warning, "%s: Message (id: %s) was dropped", prefix, message->id());
}

void QKLAccesserPrototype::unqueue()
{
    // A pass that the owner started from within this one would overtake the request that is on its way out.
    if (m_queue.empty() || m_dispatching)
        return;
    if (mustWait(true))
        return;
    const Ref<QKLAccesserPrototype> self(this);
    const RaisedFlag dispatching(m_dispatching);

    while (!m_queue.empty()) {
        const Transport transport = getFreeTransport();
        if (!transport)
            return;

        auto entry = m_queue.take(m_queue.front().place);
        QKLMessage* request = entry.message.get();
        if (const int limit = getTimeoutLimit(request); limit != NO_TIMEOUT_LIMIT)
            request->setTimeoutLimit(limit);
        rememberMessage(request, transport);
        if (entry.waited)
            m_operator->notify(request, RequestEvent::Dispatched, {});
        transport->send(entry.message.release(), Write::Queued);
        // The next one may have come to the front only now, so nobody has said yet why it waits.
        if (mustWait(true))
            return;
    }
}

QKLMessageHolder QKLAccesserPrototype::firstMessage()
{
    return m_queue.empty() ? QKLMessageHolder() : m_queue.take(m_queue.front().place).message;
}

int QKLAccesserPrototype::getTimeoutLimit(QKLMessage*)
{
    return std::numeric_limits<int>::max();
}

int QKLAccesserPrototype::recalculatePriority(int, int)
{
    return Priority::Normal;
}

void QKLAccesserPrototype::transportReady(const Transport&)
{
    unqueue();
}

void QKLAccesserPrototype::handleIncoming(QKLMessage* message, const Transport& transport)
{
    QKLMessageHolder held(message);
    const Ref<QKLAccesserPrototype> self(this);
    if (isFinalAnswer(*message)) {
        forgetMessage(*message, transport);
        handleFinish(message, transport);
    }
    m_operator->handleIncoming(held.release(), self);
}

void QKLAccesserPrototype::handleFinish(QKLMessage*, const Transport&) {}

void QKLAccesserPrototype::handleUndelivered(QKLMessageHolder) {}

void QKLAccesserPrototype::handleTimeout(const Transport& transport)
{
    QKL_LOG(Debug, "[QKLAccesserPrototype::handleTimeout] Terminate transport in %s, pid: %d", getID(),
            idOf(transport));
    if (transport)
        transport->terminate();
}

int QKLAccesserPrototype::cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage,
                                 bool anySource)
{
    const auto way = wayBackOf(*cancelMessage);
    const auto isMeant = [&](const QKLMessage& request) {
        return cmpMessage(&request, id, source, anySource) && (anySource || cameBy(request, way));
    };
    const Ref<QKLAccesserPrototype> self(this);
    bool cancelled = false;
    while (const auto queued = m_queue.takeFirst(isMeant)) {
        m_operator->notify(queued.get(), RequestEvent::Cancelled, {});
        cancelled = true;
    }
    // The one that it held up at the front may have an instance waiting for it.
    if (cancelled)
        unqueue();

    std::vector<Transport> running;
    findTransports(id, source, running, anySource);
    std::erase_if(running, [&](const Transport& transport) {
        return std::ranges::none_of(m_remembered, [&](const rememberedMessage_t& record) {
            return record.transport == transport && isMeant(*record.message);
        });
    });
    if (running.empty())
        return cancelled ? 0 : -1;

    for (const Transport& transport : running)
        terminate(cancelMessage, transport);
    return 0;
}

int QKLAccesserPrototype::terminate(QKLMessage* cancelMessage, const Transport&)
{
    QKL_ASSERT(cancelMessage);
    QKLMessageHolder copy = copyOf(*cancelMessage);
    copy->setPriority(Priority::Reply);
    send(copy.release());
    return 0;
}

QKLMessageHolder QKLAccesserPrototype::bareCancel(const QKLMessage& cancelMessage, std::string_view id)
{
    QKLMessageHolder copy = copyOf(cancelMessage);
    for (const Tag tag : {Tag::Target, Tag::Dst, Tag::Data})
        copy->root().removeChild(tag);

    auto command = addSystemCommand(*copy, Tag::Cancel);
    command.append(Tag::MessageID, id);
    if (cancelMessage.root().contains("data/system/cancel/global"))
        command.append(Tag::Global);
    return copy;
}

void QKLAccesserPrototype::reportEnd()
{
    if (!std::exchange(m_ended, true) && m_operator)
        m_operator->disconnect(this);
}

std::optional<QKLMessageIterator> QKLAccesserPrototype::settings(std::string_view defaults) const
{
    const auto find = [&](std::string_view owner, std::string_view name) {
        const auto section = configurationSection(m_operator->getConfigurationMessage(), owner);
        return section ? section->child(name) : std::nullopt;
    };
    const auto custom = find(getID(), "custom");
    return custom ? custom : find(m_operator->getID(), defaults);
}

const std::string& QKLAccesserPrototype::getID() const
{
    static const auto& none = *new std::string;
    return m_factory ? m_factory->getID() : none;
}

void QKLAccesserPrototype::setID(const std::string&) {}

QKLMessage* QKLAccesserPrototype::receive()
{
    return nullptr;
}

bool QKLAccesserPrototype::handleDisconnected(const QKLMessage&)
{
    return false;
}

bool QKLAccesserPrototype::sendDisconnects()
{
    return false;
}

int QKLAccesserPrototype::stopReading()
{
    return -1;
}

int QKLAccesserPrototype::startReading()
{
    return -1;
}

void QKLAccesserPrototype::setQueueLimit(int limit)
{
    m_queueLimit = limit;
}

int QKLAccesserPrototype::getQueueLimit() const
{
    return m_queueLimit;
}

void QKLAccesserPrototype::setLibraryGuard(QKLLibraryPtr library)
{
    m_libraryGuard = std::move(library);
}

const Ref<QKLOperatorPrototype>& QKLAccesserPrototype::getOperator() const
{
    return m_operator;
}

}  // namespace QKL
