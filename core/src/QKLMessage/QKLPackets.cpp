#include "QKLMessage/QKLPackets.h"

#include "QKLCore/QKLGUID.h"

namespace QKL {

QKLMessageHolder makePacket()
{
    QKLMessageHolder packet(QKLMsgFactory::createNew());
    packet->setVersion(Version::Current);
    return packet;
}

QKLMessageHolder makeRequest(std::string_view origin, std::string_view target, int priority)
{
    QKLMessageHolder request = makePacket();
    request->setID(generateID());
    request->setType(Flag::WantsReply);
    request->setPriority(priority);
    if (!origin.empty())
        request->setOrigin(origin);
    if (!target.empty())
        request->setDestination(target);
    request->body();
    return request;
}

QKLMessageHolder makeReply(const QKLMessage& request, std::string_view sender)
{
    return QKLMessageHolder(request.genReply(sender));
}

QKLMessageHolder copyOf(const QKLMessage& message)
{
    return QKLMessageHolder(message.clone());
}

QKLMessageIterator addSystemCommand(QKLMessage& message, QKLKey command)
{
    return message.body().in(Namespace::System).childOrAppend(Tag::System).append(command);
}

}  // namespace QKL
