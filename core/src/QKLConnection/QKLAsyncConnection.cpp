/*
 * Sends requests through a pipe and routes what comes back to their handlers. `post` wraps a
 * handler in a task for the pipe, and `m_awaited` lists the ids this connection still waits for.
 * Tasks refer back to the connection, so the methods that make the pipe drop them first take a
 * reference to it.
 */
#include "QKLConnection/QKLAsyncConnection.h"

#include "QKLCore/QKLGUID.h"

#include <cerrno>

namespace QKL {

/// One request that waits. The pipe holds it, and it holds the connection.
class QKLAsyncConnectionPrototype::Task : public QKLTaskHandlerPrototype {
public:
    Task(QKLAsyncConnectionPrototype* connection, std::string id, Ref<QKLReplyHandlerPrototype> handler)
        : m_connection(connection), m_id(std::move(id)), m_handler(std::move(handler))
    {
    }

    void handle(QKLMessage* message) override
    {
        QKLMessageHolder reply(message);
        // `forgetMsg` may make the pipe drop its reference to this task, and `m_handler` is needed
        // after that.
        const Ref<Task> self(this);
        if (isFinalReply(*reply))
            m_connection->forgetMsg(m_id, 0);
        m_handler->replied(std::move(reply));
    }

    void closed(int code) override
    {
        m_connection->m_awaited.erase(m_id);
        m_handler->lost(code);
    }

private:
    const Ref<QKLAsyncConnectionPrototype> m_connection;
    const std::string m_id;
    const Ref<QKLReplyHandlerPrototype> m_handler;
};

QKLAsyncConnectionPrototype::QKLAsyncConnectionPrototype(Ref<QKLPipePrototype> pipe, PipeUse use)
    : m_pipe(std::move(pipe)), m_use(use)
{
}

QKLAsyncConnectionPrototype::~QKLAsyncConnectionPrototype()
{
    if (m_use == PipeUse::Owned)
        m_pipe->forceClose();
}

int QKLAsyncConnectionPrototype::post(QKLMessage* request, const Ref<QKLReplyHandlerPrototype>& handler)
{
    QKLMessageHolder held(request);
    if (request->id().empty())
        request->setID(generateID());
    markAsRequest(*request);
    if (!handler)
        return m_closed ? -1 : m_pipe->post(held.release());

    // Copied, since a handler may forget the request in `posting` and so remove the element.
    const auto id = *m_awaited.emplace(request->id()).first;
    const auto task = makeRef<Task>(this, id, handler);
    handler->posting(*request, this);
    if (!m_closed && m_pipe->post(held.release(), task) == 0)
        return 0;
    // Reached also when `posting` closed the connection; the task takes the id out and tells the
    // handler.
    task->closed(ENOTCONN);
    return -1;
}

void QKLAsyncConnectionPrototype::forgetAll(int code)
{
    const Ref<QKLAsyncConnectionPrototype> self(this);
    // The set is emptied first, because `closed` erases from it while the loop runs.
    for (const auto& id : std::exchange(m_awaited, {}))
        m_pipe->forgetMsg(id, code);
}

void QKLAsyncConnectionPrototype::forgetMsg(const std::string& id, int code)
{
    const Ref<QKLAsyncConnectionPrototype> self(this);
    // An id not awaited here is left alone, as it may belong to another user of a shared pipe.
    if (const auto awaited = m_awaited.extract(id))
        m_pipe->forgetMsg(awaited.value(), code);
}

void QKLAsyncConnectionPrototype::close()
{
    const Ref<QKLAsyncConnectionPrototype> self(this);
    // Set first, so that a handler which posts again when told of its loss is refused.
    m_closed = true;
    forgetAll(ECONNABORTED);
    if (m_use == PipeUse::Owned)
        m_pipe->forceClose();
}

bool QKLAsyncConnectionPrototype::isConnected() const
{
    return !m_closed && m_pipe->isConnected();
}

}  // namespace QKL
