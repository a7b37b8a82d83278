#include "QKLControl/accessers/QKLAccesserOnce.h"

namespace QKL {

QKLAccesserOncePrototype::QKLAccesserOncePrototype(const Ref<QKLOperatorPrototype>& owner, const Transport& transport)
    : QKLAccesserSinglePrototype(owner, transport)
{
}

QKLAccesserOncePrototype::QKLAccesserOncePrototype(const Ref<QKLOperatorPrototype>& owner,
                                                   const Ref<QKLOpFactory>& factory, bool sendConfiguration)
    : QKLAccesserSinglePrototype(owner, factory), m_sendConfiguration(sendConfiguration)
{
}

QKLAccesserOncePrototype::QKLAccesserOncePrototype(const QKLHandlePtr& read, const QKLHandlePtr& write,
                                                   const Ref<QKLOperatorPrototype>& owner, int defaultWrite)
    : QKLAccesserSinglePrototype(read, write, owner), m_defaultSendArgument(defaultWrite)
{
}

bool QKLAccesserOncePrototype::send(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    return m_transport && m_transport->send(held.release(), write == Write::Default ? m_defaultSendArgument : write);
}

void QKLAccesserOncePrototype::handleUndelivered(QKLMessageHolder message)
{
    if (isReported(*message))
        m_operator->notify(message.get(), RequestEvent::Refused, {});
}

QKLMessage* QKLAccesserOncePrototype::receive()
{
    QKLMessage* message = nullptr;
    return m_transport && m_transport->readMessage(message) == 0 ? message : nullptr;
}

int QKLAccesserOncePrototype::reconfigure()
{
    return QKLAccesserSinglePrototype::reconfigure(m_sendConfiguration);
}

}  // namespace QKL
