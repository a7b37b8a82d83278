#include "QKLConnection/QKLPipe.h"

#include "QKLCommon/QKLLog.h"
#include "QKLCore/QKLGUID.h"

#include <cerrno>
#include <set>

namespace QKL {

void QKLTaskHandlerPrototype::closed(int) {}

void QKLTaskHandlerPrototype::writeFinished() {}

bool QKLTaskHandlerPrototype::readFinished(const char*, std::size_t, std::size_t& used)
{
    used = 0;
    return true;
}

int QKLPipePrototype::post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler, std::string* id)
{
    QKLMessageHolder held(message);
    if (m_tasksEnded) {
        errno = EPIPE;
        return -1;
    }

    if ((handler || id) && held->id().empty())
        held->setID(generateID());
    if (id)
        *id = held->id();
    if (handler)
        m_tasks.insert_or_assign(std::string(held->id()), handler);

    m_posted.push(std::move(held));
    notifyWriteReady();
    return 0;
}

QKLMessage* QKLPipePrototype::popQueue()
{
    return m_posted.pop().release();
}

int QKLPipePrototype::subscribe(const std::string& name, const Ref<QKLTaskHandlerPrototype>& handler)
{
    if (m_tasksEnded || !handler)
        return -1;
    m_subscribers.insert_or_assign(name, handler);
    return 0;
}

int QKLPipePrototype::unsubscribe(const std::string& name)
{
    return m_subscribers.extract(name) ? 0 : -1;
}

void QKLPipePrototype::forgetMsg(const std::string& id, int code)
{
    const auto task = m_tasks.extract(id);
    if (task && code != 0)
        task.mapped()->closed(code);
}

void QKLPipePrototype::forgetAll(int code)
{
    const auto handlers = takeTasks();
    if (code != 0)
        reportClosed(handlers, code);
}

void QKLPipePrototype::setDefaultHandler(const Ref<QKLTaskHandlerPrototype>& handler)
{
    m_defaultTask = handler;
}

bool QKLPipePrototype::isConnected() const
{
    return !m_tasksEnded;
}

void QKLPipePrototype::forceClose()
{
    if (!m_tasksEnded)
        close(0);
}

int QKLPipePrototype::close(int code)
{
    reportClosed(endTasks(), code);
    return 0;
}

std::vector<Ref<QKLTaskHandlerPrototype>> QKLPipePrototype::takeTasks()
{
    std::vector<Ref<QKLTaskHandlerPrototype>> handlers;
    for (Handlers* table : {&m_tasks, &m_subscribers})
        for (auto& entry : std::exchange(*table, {}))
            handlers.push_back(std::move(entry.second));
    return handlers;
}

std::vector<Ref<QKLTaskHandlerPrototype>> QKLPipePrototype::endTasks()
{
    m_tasksEnded = true;
    m_posted.clear();

    auto handlers = takeTasks();
    if (m_defaultTask)
        handlers.push_back(std::move(m_defaultTask));
    return handlers;
}

void QKLPipePrototype::reportClosed(const std::vector<Ref<QKLTaskHandlerPrototype>>& handlers, int code)
{
    std::set<const QKLTaskHandlerPrototype*> told;
    for (const auto& handler : handlers)
        if (told.insert(handler.get()).second)
            handler->closed(code);
}

void QKLPipePrototype::dispatch(QKLMessage* message)
{
    if (const auto handler = claimant(*message))
        handler->handle(message);
    else
        defaultHandler(message);
}

Ref<QKLTaskHandlerPrototype> QKLPipePrototype::claimant(const QKLMessage& message) const
{
    if (!hasTasks() && m_subscribers.empty())
        return nullptr;  // as on most pipes, where everything goes to the default handler
    if (auto task = getHandler(message.id()))
        return task;
    for (const auto& [name, subscriber] : m_subscribers)
        if (message.hasTarget(name))
            return subscriber;
    return nullptr;
}

void QKLPipePrototype::defaultHandler(QKLMessage* message)
{
    QKLMessageHolder held(message);
    if (const auto handler = m_defaultTask)
        handler->handle(held.release());
    else
        QKL_LOG(Debug, "Nobody waits for message '%s'", held->id());
}

Ref<QKLTaskHandlerPrototype> QKLPipePrototype::getHandler(std::string_view id) const
{
    const auto task = m_tasks.find(id);
    return task == m_tasks.end() ? nullptr : task->second;
}

}  // namespace QKL
