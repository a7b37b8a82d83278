#include "QKLControl/operators/QKLEventMessage.h"

#include "QKLMessage/QKLPackets.h"

namespace QKL {

QKLMessage* createEventMessage(const QKLEvent& event)
{
    auto message = makePacket();
    message->setType(Flag::Event);
    message->addSubscriptionName(QKLEvent::subscriptionName);
    if (event.data)
        event.data->addSubscriptionName(*message);
    if (message->id().empty())
        message->setID(generateID());
    message->body().put(event, QKLEvent::eventTag);
    return message.release();
}

QKLMessage* createRestartEventMessage(const QKLEID& eid, const std::string& operatorID)
{
    return createLifecycleEventMessage(QKLRestartEvent(eid, operatorID), eid, operatorID);
}

}  // namespace QKL
