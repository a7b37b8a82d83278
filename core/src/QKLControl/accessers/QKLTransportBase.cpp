#include "QKLControl/accessers/QKLTransportBase.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLAccesser.h"

namespace QKL {

namespace {

std::string errorKind(const QKLMessageIterator& error)
{
    return "error:" + std::string(error.value(Tag::Code).value_or(""));
}

std::string systemKind(const QKLMessageIterator& system)
{
    if (const auto broadcast = system.child(Tag::Broadcast))
        return broadcast->contains(Tag::Disconnected) ? "disconnected" : "broadcast";
    if (const auto subscribe = system.child(Tag::Subscribe))
        return "subscribe:" + std::string(subscribe->value(Tag::Name).value_or(""));
    return "system";
}

/// One word for what a message is about.
std::string kindOf(const QKLMessage& message)
{
    const auto body = message.root().child(Tag::Data);
    if (!body)
        return {};

    if (const auto addressed = body->child(message.destination())) {
        const auto command = addressed->firstElement();
        if (!command)
            return {};
        return command->tag() == Tag::Error ? errorKind(*command) : std::string(command->name());
    }
    if (const auto system = body->child(Tag::System))
        return systemKind(*system);
    const auto error = body->child(Tag::Error);
    return error ? errorKind(*error) : std::string();
}

}  // namespace

void logMessage(const QKLMessage& message, std::string_view opid, const char* direction)
{
    QKL_LOG(Trace, "%s opid '%s' id '%s' from %s to %s: %s", direction, opid, message.id(), message.origin(),
            message.destination(), kindOf(message));
    QKL_LOG(Dump, "%s message\n%s", direction, message.text());
}

QKLTransportBase::QKLTransportBase(const Ref<QKLAccesserPrototype>& accesser, int id) : m_id(id), m_accesser(accesser)
{
}

QKLTransportBase::~QKLTransportBase() = default;

bool QKLTransportBase::sendAside(QKLMessage* message)
{
    return send(message, Write::Queued);
}

void QKLTransportBase::terminate()
{
    QKL_LOG(Info, "Terminating %d", m_id);
    forceClose();
}

void QKLTransportBase::disconnect()
{
    QKL_LOG(Info, "Disconnect transport %d", m_id);
    m_accesser.reset();
}

void QKLTransportBase::setAccesser(const Ref<QKLAccesserPrototype>& accesser)
{
    m_accesser = accesser;
}

RequestEvent QKLTransportBase::reasonOfLoss() const
{
    if (!m_closed)
        return RequestEvent::Lost;
    return m_terminated ? RequestEvent::Cancelled : RequestEvent::TimedOut;
}

std::string_view QKLTransportBase::operatorID() const
{
    return m_accesser ? std::string_view(m_accesser->getID()) : "(null)";
}

void QKLTransportBase::traceSend(const QKLMessage& message) const
{
    if (isLogged(LogLevel::Trace))
        logMessage(message, operatorID(), "send");
}

void QKLTransportBase::deliver(QKLMessage* message)
{
    QKLMessageHolder held(message);
    if (isLogged(LogLevel::Trace))
        logMessage(*message, operatorID(), "recv");
    if (const auto accesser = m_accesser)
        accesser->handleIncoming(held.release(), this);
}

void QKLTransportBase::reportUndelivered(QKLMessageHolder message)
{
    QKLAccesserPrototype::logDroppedMessage(operatorID(), message.get());
    if (const auto accesser = m_accesser)
        accesser->handleUndelivered(std::move(message));
}

void QKLTransportBase::reportReady()
{
    if (const auto accesser = m_accesser)
        accesser->transportReady(this);
}

void QKLTransportBase::reportDisconnect()
{
    if (const auto accesser = m_accesser)
        accesser->disconnect(this);
}

void QKLTransportBase::timeoutEvent(std::int64_t, unsigned)
{
    if (const auto accesser = m_accesser)
        accesser->handleTimeout(this);
}

}  // namespace QKL
