#include "QKLControl/access/QKLOperatorAsync.h"

#include "QKLControl/access/QKLOpAccess.h"
#include "QKLControl/access/QKLOpPipe.h"

namespace QKL {

QKLOperatorAsyncPrototype::QKLOperatorAsyncPrototype() = default;

QKLOperatorAsyncPrototype::~QKLOperatorAsyncPrototype() = default;

void QKLOperatorAsyncPrototype::init()
{
    dropPipe();
    m_pipe = makeRef<QKLOpPipePrototype>(this);
    m_disconnected = false;
}

void QKLOperatorAsyncPrototype::handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>&)
{
    QKLMessageHolder held(message);
    if (!m_pipe)
        return;
    if (hasFlag(*message, Flag::WantsReply))
        return process(held.release());

    const auto pipe = m_pipe;
    pipe->handleIncoming(held.release());
}

void QKLOperatorAsyncPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    const Ref<QKLOperatorPrototype> self(this);
    m_disconnected = true;
    if (const auto access = std::exchange(m_localAccess, nullptr))
        access->disconnectOperator();
    dropPipe();
    QKLOperatorFunctionalPrototype::disconnect(accesser);
}

Ref<QKLAccessPrototype> QKLOperatorAsyncPrototype::getLocalAccess()
{
    if (m_localAccess)
        return m_localAccess;

    const QKLConnectionInfo ownAgent(QKLOpPipePrototype::getClassName(), getEID().toString());
    auto access = QKLOpAccessAgentPrototype::createInstance(ownAgent, this, envCache());
    // The access holds this operator, and only a `disconnect` that is still to come would part them again.
    if (!m_disconnected)
        m_localAccess = access;
    return access;
}

void QKLOperatorAsyncPrototype::dropPipe()
{
    if (const auto pipe = std::exchange(m_pipe, nullptr))
        pipe->abandon();
}

}  // namespace QKL
