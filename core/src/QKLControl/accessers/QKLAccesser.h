#pragma once

#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLCore/QKLHandle.h"
#include "QKLCore/QKLLibrary.h"

#include <string>
#include <string_view>

namespace QKL {

class QKLTransportBase;

/// The handle through which anything reaches an operator. It queues requests by priority, hands them to the
/// operator's instances, and tells its owner what becomes of each. It belongs to the thread of its owner's loop.
class QKLAccesserPrototype : public virtual QKLRefCounter {
public:
    using Transport = Ref<QKLTransportBase>;

    explicit QKLAccesserPrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory = nullptr);
    ~QKLAccesserPrototype() override;

    /// Takes the message. False: it was refused and is gone.
    virtual bool send(QKLMessage* message, int write = Write::Default);
    /// Waits for one message from the far side, which the caller owns; null when there is no such thing.
    virtual QKLMessage* receive();
    virtual bool init() = 0;
    /// Cancels the requests with this id from `source`. 0 when one was running; a queued one goes silently.
    virtual int cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage, bool anySource);
    virtual const std::string& getID() const;
    virtual void setID(const std::string& id);
    virtual int reconfigure() = 0;
    /// Adds a `state` element below the cursor.
    virtual int getState(QKLMessageIterator* at);
    /// With a cancel message, which stays the caller's: cancels what `transport` runs. With neither: ends the
    /// accesser, which comes back, perhaps within this call, through the owner's `disconnect`.
    virtual int terminate(QKLMessage* cancelMessage, const Transport& transport);
    /// Offers the notice that somebody is gone.
    virtual bool handleDisconnected(const QKLMessage& notice);
    /// Whether everybody is to be told when this accesser goes.
    virtual bool sendDisconnects();
    virtual int stopReading();
    virtual int startReading();

    // What a transport reports.
    virtual void handleIncoming(QKLMessage* message, const Transport& transport);
    virtual void transportReady(const Transport& transport);
    virtual void disconnect(const Transport& transport) = 0;
    virtual void handleTimeout(const Transport& transport);

    void setQueueLimit(int limit);
    int getQueueLimit() const;
    void enablePerformanceMonitoring(bool on);
    void clearPerformanceMonitoringData();
    /// Runs instances on the owner's thread instead of on threads of their own.
    void setUseFakedTransport(bool use);
    bool getUseFakedTransport() const;
    /// Keeps the operator's library loaded while this accesser or one of its threads lives.
    void setLibraryGuard(QKLLibraryPtr library);
    const Ref<QKLOperatorPrototype>& getOperator() const;

    static void logDroppedMessage(std::string_view prefix, const QKLMessage* message);
};

}  // namespace QKL
