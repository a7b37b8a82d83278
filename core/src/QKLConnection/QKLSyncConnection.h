#pragma once

#include "QKLConnection/QKLConnection.h"
#include "QKLConnection/QKLPipe.h"

#include <list>
#include <set>
#include <string>

namespace QKL {

/// Posts requests and blocks until their replies come. A derived class says how messages leave and arrive.
class QKLSyncConnectionPrototype : public QKLConnectionPrototype {
public:
    /// Takes the request and gives each of its replies to `handler`. 0 once the final one has come, whatever it
    /// says; -1 when the connection failed first, which the handler hears too.
    int call(QKLMessage* request, const Ref<QKLReplyHandlerPrototype>& handler);

    /// Takes the request and sends it under `id`, which is made up when it is empty; 0 or -1.
    virtual int post(QKLMessage* request, std::string& id);
    /// Lets `waitForMsg` also return the messages that have the target `name`.
    virtual int subscribe(const std::string& name);
    virtual int unsubscribe(const std::string& name);
    /// The next reply to that request, interim or final. Nothing when the connection failed or none is due.
    virtual QKLMessageHolder waitForMsg(const std::string& id);
    /// The next message, whichever request or subscription it belongs to.
    virtual QKLMessageHolder waitForMsg();

    void forgetAll(int code) override;
    void forgetMsg(const std::string& id, int code) override;
    bool isAsync() const override { return false; }
    void close() override;
    bool isConnected() const override { return m_connected; }

protected:
    void setConnected(bool connected) { m_connected = connected; }
    /// Whether the message is a reply or an event that this connection waits for.
    bool awaits(const QKLMessage& message) const;
    /// Takes an incoming message: keeps it for `waitForMsg` when it is awaited, else gives it to `handleMsg`. 0.
    virtual int queueMessage(QKLMessage* message);
    /// Takes a message that nobody waits for, and drops it.
    virtual void handleMsg(QKLMessage* message);

    /// Takes the request and sends it under `id`, which it fills when that is empty; 0 or -1.
    virtual int send(QKLMessage* request, std::string& id) = 0;
    /// Blocks until one more message has been dealt with; -1 when none can come.
    virtual int waitData() = 0;
    /// Gives the request its id and its flags.
    static void prepare(QKLMessage& request, std::string& id);

    std::set<std::string, std::less<>> m_awaited;
    std::set<std::string> m_subscriptions;

private:
    bool waitForMore();

    std::list<QKLMessageHolder> m_inbox;
    bool m_connected = false;
};

/// A synchronous connection over a pipe that can be waited on.
class QKLPipeSyncConnectionPrototype : public QKLSyncConnectionPrototype {
public:
    explicit QKLPipeSyncConnectionPrototype(Ref<QKLPipePrototype> pipe, PipeUse use = PipeUse::Shared);
    ~QKLPipeSyncConnectionPrototype() override;

    int subscribe(const std::string& name) override;
    int unsubscribe(const std::string& name) override;
    void forgetMsg(const std::string& id, int code) override;
    void close() override;
    bool isConnected() const override;

protected:
    int send(QKLMessage* request, std::string& id) override;
    int waitData() override;

private:
    class Receiver;

    const Ref<QKLPipePrototype> m_pipe;
    const PipeUse m_use;
    const Ref<Receiver> m_receiver;
};

}  // namespace QKL
