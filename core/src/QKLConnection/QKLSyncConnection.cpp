/*
 * Turns message delivery into blocking calls. `post` notes the id of a sent request in
 * `m_awaited`, and the `waitForMsg` methods run `waitData` until a fitting message lies in
 * `m_inbox`. Arriving messages go through `queueMessage`, which files the awaited ones there and
 * gives the rest to `handleMsg`. An id leaves `m_awaited` as soon as its final reply is queued,
 * not when that is read, so the inbox may hold replies to ids that are no longer awaited. The pipe
 * variant uses one receiver for its requests and subscriptions.
 */
#include "QKLConnection/QKLSyncConnection.h"

#include "QKLCommon/QKLLog.h"
#include "QKLCore/QKLGUID.h"

#include <algorithm>
#include <cerrno>

namespace QKL {

int QKLSyncConnectionPrototype::call(QKLMessage* request, const Ref<QKLReplyHandlerPrototype>& handler)
{
    QKLMessageHolder held(request);
    std::string id(request->id());
    // Fixes the id before the handler sees the request. The later `prepare` in a `send` then finds
    // it filled and keeps it.
    prepare(*request, id);
    handler->posting(*request, nullptr);

    if (post(held.release(), id) == 0) {
        while (auto reply = waitForMsg(id)) {
            // Asked before the move, which leaves `reply` empty.
            const bool last = isFinalReply(*reply);
            handler->replied(std::move(reply));
            if (last)
                return 0;
        }
    }
    // Reached both when the request could not be sent and when the replies stopped before the
    // final one.
    handler->lost(EPIPE);
    return -1;
}

int QKLSyncConnectionPrototype::post(QKLMessage* request, std::string& id)
{
    QKLMessageHolder held(request);
    if (!isConnected() || send(held.release(), id) != 0)
        return -1;
    // Noted only after a successful send, so a failed request leaves no id behind to wait for.
    m_awaited.insert(id);
    return 0;
}

int QKLSyncConnectionPrototype::subscribe(const std::string& name)
{
    m_subscriptions.insert(name);
    return 0;
}

int QKLSyncConnectionPrototype::unsubscribe(const std::string& name)
{
    m_subscriptions.erase(name);
    return 0;
}

QKLMessageHolder QKLSyncConnectionPrototype::waitForMsg(const std::string& id)
{
    do {
        // The inbox comes first, because a queued final reply has already taken its id out of
        // `m_awaited`. Searching from the front returns interim replies in the order of their
        // arrival.
        const auto found = std::ranges::find(m_inbox, id, &QKLMessage::id);
        if (found != m_inbox.end()) {
            auto reply = std::move(*found);
            m_inbox.erase(found);
            return reply;
        }
    } while (m_awaited.contains(id) && waitForMore());
    return QKLMessageHolder();
}

QKLMessageHolder QKLSyncConnectionPrototype::waitForMsg()
{
    while (m_inbox.empty()) {
        // Looked at only when the inbox is empty, so messages that came before a failure are still
        // returned. With no request and no subscription open, it returns nothing instead of
        // blocking.
        if ((m_awaited.empty() && m_subscriptions.empty()) || !waitForMore())
            return QKLMessageHolder();
    }
    auto message = std::move(m_inbox.front());
    m_inbox.pop_front();
    return message;
}

bool QKLSyncConnectionPrototype::waitForMore()
{
    if (isConnected() && waitData() == 0)
        return true;
    setConnected(false);
    return false;
}

void QKLSyncConnectionPrototype::forgetAll(int code)
{
    // `forgetMsg` erases from `m_awaited`, so the loop walks a detached set whose iterators and
    // ids stay valid.
    for (const auto& id : std::exchange(m_awaited, {}))
        forgetMsg(id, code);
    m_inbox.clear();
}

void QKLSyncConnectionPrototype::forgetMsg(const std::string& id, int)
{
    m_inbox.remove_if([&](const auto& reply) { return reply->id() == id; });
    m_awaited.erase(id);
}

void QKLSyncConnectionPrototype::close()
{
    setConnected(false);
    forgetAll(0);
    for (const auto& name : std::exchange(m_subscriptions, {}))
        unsubscribe(name);
}

bool QKLSyncConnectionPrototype::awaits(const QKLMessage& message) const
{
    // A message that itself wants a reply is a request from the other side, and is not taken for
    // an answer even if its id matches.
    if (hasFlag(message, Flag::WantsReply))
        return false;
    return m_awaited.contains(message.id()) ||
           std::ranges::any_of(m_subscriptions, [&](const auto& name) { return message.hasTarget(name); });
}

int QKLSyncConnectionPrototype::queueMessage(QKLMessage* message)
{
    QKLMessageHolder held(message);
    if (!awaits(*message)) {
        handleMsg(held.release());
        return 0;
    }
    // Must follow `awaits`, which needs the id. After an interim and a final reply to one request,
    // both are in the inbox and the id is gone.
    if (isFinalReply(*message))
        m_awaited.erase(std::string(message->id()));
    m_inbox.push_back(std::move(held));
    return 0;
}

void QKLSyncConnectionPrototype::handleMsg(QKLMessage* message)
{
    const QKLMessageHolder dropped(message);
    QKL_LOG(Debug, "[%s] Nobody waits for message %s", QKL_FUNCTION, dropped->id());
}

void QKLSyncConnectionPrototype::prepare(QKLMessage& request, std::string& id)
{
    if (id.empty())
        id = generateID();
    request.setID(id);
    markAsRequest(request);
}

/// The task of all the connection's requests. The connection takes it off the pipe before it goes.
class QKLPipeSyncConnectionPrototype::Receiver : public QKLTaskHandlerPrototype {
public:
    explicit Receiver(QKLPipeSyncConnectionPrototype& connection) : m_connection(connection) {}

    void handle(QKLMessage* message) override
    {
        // Comes before `queueMessage`, which takes the message and may destroy it.
        if (isFinalReply(*message))
            m_connection.m_pipe->forgetMsg(std::string(message->id()), 0);
        m_connection.queueMessage(message);
    }

private:
    QKLPipeSyncConnectionPrototype& m_connection;
};

QKLPipeSyncConnectionPrototype::QKLPipeSyncConnectionPrototype(Ref<QKLPipePrototype> pipe, PipeUse use)
    : m_pipe(std::move(pipe)), m_use(use), m_receiver(makeRef<Receiver>(*this))
{
    setConnected(true);
}

QKLPipeSyncConnectionPrototype::~QKLPipeSyncConnectionPrototype()
{
    QKLPipeSyncConnectionPrototype::close();
}

int QKLPipeSyncConnectionPrototype::subscribe(const std::string& name)
{
    return m_pipe->subscribe(name, m_receiver) == 0 ? QKLSyncConnectionPrototype::subscribe(name) : -1;
}

int QKLPipeSyncConnectionPrototype::unsubscribe(const std::string& name)
{
    m_pipe->unsubscribe(name);
    return QKLSyncConnectionPrototype::unsubscribe(name);
}

void QKLPipeSyncConnectionPrototype::forgetMsg(const std::string& id, int code)
{
    m_pipe->forgetMsg(id, code);
    QKLSyncConnectionPrototype::forgetMsg(id, code);
}

void QKLPipeSyncConnectionPrototype::close()
{
    // Goes first because it still needs the pipe: its virtual calls withdraw the requests and
    // subscriptions there. A shared pipe then stays open for its other users.
    QKLSyncConnectionPrototype::close();
    if (m_use == PipeUse::Owned)
        m_pipe->forceClose();
}

bool QKLPipeSyncConnectionPrototype::isConnected() const
{
    return QKLSyncConnectionPrototype::isConnected() && m_pipe->isConnected();
}

int QKLPipeSyncConnectionPrototype::send(QKLMessage* request, std::string& id)
{
    QKLMessageHolder held(request);
    prepare(*request, id);
    return m_pipe->post(held.release(), m_receiver);
}

int QKLPipeSyncConnectionPrototype::waitData()
{
    return m_pipe->waitData();
}

}  // namespace QKL
