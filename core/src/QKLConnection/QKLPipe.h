#pragma once

#include "QKLConnection/QKLMessageFifo.h"
#include "QKLCore/QKLRefCounter.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

/// One task on a pipe: a request that awaits its replies, a subscription, or a raw transfer.
class QKLTaskHandlerPrototype : public virtual QKLRefCounter {
public:
    /// Takes a message that is meant for this task.
    virtual void handle(QKLMessage* message) = 0;
    /// The pipe ended the task. Called at most once; `code` is 0 or an errno value.
    virtual void closed(int code);
    /// What was posted or raw-written with this handler has left.
    virtual void writeFinished();
    /// Offers raw bytes. Those past `used` stay with the pipe and come again. True ends the raw read.
    virtual bool readFinished(const char* data, std::size_t length, std::size_t& used);
};

/// A two-way channel of messages that knows which task each incoming message belongs to. One thread only.
class QKLPipePrototype : public virtual QKLRefCounter {
public:
    /// Takes the message and queues it; 0, or -1 when the pipe is closed. With a handler or an `id` to fill, a
    /// message without id gets a fresh one. The handler gets every message of that id until `forgetMsg`.
    virtual int post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler = nullptr,
                     std::string* id = nullptr);
    /// Gives `handler` the unclaimed messages that have the target `name`.
    virtual int subscribe(const std::string& name, const Ref<QKLTaskHandlerPrototype>& handler);
    virtual int unsubscribe(const std::string& name);
    /// Ends one task, or all. A `code` other than 0 is reported to the handlers through `closed`.
    virtual void forgetMsg(const std::string& id, int code);
    virtual void forgetAll(int code);

    /// The handler of the messages that no task claims; it also hears of the pipe's end.
    void setDefaultHandler(const Ref<QKLTaskHandlerPrototype>& handler);

    /// Blocks until one more message has been given to its task; -1 when none can come, or the pipe cannot wait.
    virtual int waitData() { return -1; }

    virtual bool isConnected() const;
    virtual std::string getPipeType() const = 0;
    /// Closes from this side. It can be repeated.
    virtual void forceClose();
    /// The pipe has ended: drops what is queued and calls `closed` on every handler, the default handler last.
    virtual int close(int code);

protected:
    /// Gives an incoming message to its task, else to `defaultHandler`.
    void dispatch(QKLMessage* message);
    virtual void defaultHandler(QKLMessage* message);
    /// `post` has queued a message.
    virtual void notifyWriteReady() = 0;
    /// The next outgoing message, which the caller owns, or null.
    QKLMessage* popQueue();
    Ref<QKLTaskHandlerPrototype> getHandler(std::string_view id) const;
    /// Whether any message has a handler of its own, which on most pipes none has.
    bool hasTasks() const { return !m_tasks.empty(); }
    /// Takes out all handlers, the default handler last, and refuses posts from now on.
    std::vector<Ref<QKLTaskHandlerPrototype>> endTasks();
    /// Calls `closed` once on each, however often it is listed.
    static void reportClosed(const std::vector<Ref<QKLTaskHandlerPrototype>>& handlers, int code);

private:
    using Handlers = std::map<std::string, Ref<QKLTaskHandlerPrototype>, std::less<>>;

    std::vector<Ref<QKLTaskHandlerPrototype>> takeTasks();
    Ref<QKLTaskHandlerPrototype> claimant(const QKLMessage& message) const;

    Handlers m_tasks;
    Handlers m_subscribers;
    Ref<QKLTaskHandlerPrototype> m_defaultTask;
    QKLMessageFifo m_posted;
    bool m_tasksEnded = false;
};

}  // namespace QKL
