#pragma once

#include "QKLConnection/QKLTimeoutHandler.h"
#include "QKLControl/operators/QKLRequestEvent.h"
#include "QKLMessage/QKLMessage.h"

#include <memory>
#include <string_view>

namespace QKL {

class QKLAccesserPrototype;

/// The base of what an accesser keeps about one instance.
class QKLTrContext {
public:
    virtual ~QKLTrContext() = default;
};

/// One channel between an accesser and one operator instance, and that instance's timer. It belongs to the
/// accesser's thread. The two hold each other until the accesser calls `disconnect`.
class QKLTransportBase : public QKLTimeoutHandlerPrototype {
public:
    /// The id of a transport that leads to no thread or process of its own.
    static constexpr int NO_ID = -1;

    QKLTransportBase(const Ref<QKLAccesserPrototype>& accesser, int id);
    ~QKLTransportBase() override;

    /// Waits for one message, which the caller owns; 0 or -1.
    virtual int readMessage(QKLMessage*& message) = 0;
    /// Takes the message, whatever the result. Unless `direct` is 0, it is written before the call returns.
    virtual bool send(QKLMessage* message, int direct) = 0;
    /// As a queued `send`, of what the accesser sends of its own accord past its queue, such as a cancel, whose
    /// refusal nobody would hear of: a peer that does not read gets it once it reads again.
    virtual bool sendAside(QKLMessage* message);
    /// False only when `send` would surely take this message now.
    virtual bool mayRefuse(const QKLMessage&) const { return true; }
    /// True only when `send` would surely refuse this message now.
    virtual bool refuses(const QKLMessage&) const { return false; }
    /// Whether further requests should wait. The accesser hears `transportReady` when that may have changed.
    virtual bool getBusy() const = 0;
    /// Kills the channel, and with it the instance. The accesser hears `disconnect` on a later pass.
    virtual void terminate();
    virtual void startReading() = 0;
    virtual void stopReading() = 0;
    virtual bool isConnected() const = 0;
    /// The far end has been accepted.
    virtual void setConfirmed() {}
    virtual void forceClose() = 0;

    void timeoutEvent(std::int64_t cookie, unsigned firings) override;

    /// Lets go of the accesser. What arrives from now on is dropped, and the close is reported to nobody.
    void disconnect();
    void setAccesser(const Ref<QKLAccesserPrototype>& accesser);
    const Ref<QKLAccesserPrototype>& getAccesser() const { return m_accesser; }

    /// The number of the instance's thread or process.
    int id() const { return m_id; }
    const std::shared_ptr<QKLTrContext>& getContext() const { return m_context; }
    void setContext(std::shared_ptr<QKLTrContext> context) { m_context = std::move(context); }

    /// Whether it was closed from this side.
    bool isClosed() const { return m_closed; }
    /// Whether that was done to cancel a request.
    bool isTerminated() const { return m_terminated; }
    void setTerminated() { m_terminated = true; }
    /// What these two mean for the requests that are lost with the instance.
    RequestEvent reasonOfLoss() const;

protected:
    /// The accesser's id, for logs.
    std::string_view operatorID() const;
    void traceSend(const QKLMessage& message) const;

    // Each tells the accesser, if there still is one, and keeps both alive meanwhile.
    void deliver(QKLMessage* message);
    /// For a message that this end took and that cannot reach the instance any more.
    void reportUndelivered(QKLMessageHolder message);
    void reportReady();
    void reportDisconnect();

    bool m_closed = false;

private:
    bool m_terminated = false;
    const int m_id;
    Ref<QKLAccesserPrototype> m_accesser;
    std::shared_ptr<QKLTrContext> m_context;
};

/// The id of a transport that may be null, for logs.
inline int idOf(const Ref<QKLTransportBase>& transport)
{
    return transport ? transport->id() : 0;
}

/// Traces a message that crosses a transport in `direction`, which is "send" or "recv".
void logMessage(const QKLMessage& message, std::string_view opid, const char* direction);

}  // namespace QKL
