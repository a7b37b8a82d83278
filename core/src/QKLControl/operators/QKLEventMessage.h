// How events become messages.
#pragma once

#include "QKLMessage/QKLMessageHolder.h"
#include "QKLRequest/QKLAuditor.h"

#include <memory>
#include <string>

namespace QKL {

/// The message that carries an event to its subscribers; the caller owns it.
QKLMessage* createEventMessage(const QKLEvent& event);

/// The message by which the agent `eid` tells that its operator or director `name` has started; the caller owns
/// it. `Data` is `QKLRestartEvent` or `QKLStartupEvent`.
template <class Data>
QKLMessage* createLifecycleEventMessage(const Data& data, const QKLEID& eid, const std::string& name)
{
    QKLEvent event{"agent", eid, Data::category, name, {}, std::make_shared<const Data>(data)};
    data.toInfo(event.info);

    QKLMessageHolder message(createEventMessage(event));
    message->addSubscriptionName(Data::subscriptionName);
    return message.release();
}

QKLMessage* createRestartEventMessage(const QKLEID& eid, const std::string& operatorID);

/// A receiver that passes on what it gets as messages.
template <class Item>
class QKLBroadcaster : public QKLReceiver<Item> {
public:
    void receive(const Item& item) override
    {
        if (QKLMessage* message = buildMessage(item))
            deliver(message);
    }

protected:
    /// Takes the message.
    virtual void deliver(QKLMessage* message) = 0;
    virtual QKLMessage* buildMessage(const Item& item) { return createEventMessage(item); }
};

}  // namespace QKL
