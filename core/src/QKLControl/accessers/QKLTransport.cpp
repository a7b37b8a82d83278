#include "QKLControl/accessers/QKLTransport.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLThreadEnd.h"

namespace QKL {

QKLTransportPrototype::QKLTransportPrototype(const Ref<QKLAccesserPrototype>& accesser, int id)
    : QKLTransportBase(accesser, id)
{
    setMessageType(true);
}

int QKLTransportPrototype::readMessage(QKLMessage*& message)
{
    return QKLNamedPipePrototype::readMessage(message);
}

bool QKLTransportPrototype::send(QKLMessage* message, int direct)
{
    traceSend(*message);

    // A direct write takes earlier queued ones along rather than wait behind them, because the loop that would
    // write them stands still for as long as the sender's command runs.
    if (direct && isConnected())
        return writeMessage(message) == 0;

    // A refusal is told to the sender, so that the requester hears of it at once.
    if (refuses(*message)) {
        const QKLMessageHolder refused(message);
        QKLAccesserPrototype::logDroppedMessage(operatorID(), message);
        return false;
    }
    m_busy = true;
    return post(message) == 0;
}

/// A link between threads is only ever attached, and what waits in it is held up by the loop that feeds it, never by
/// its reader.
void QKLTransportPrototype::attach(const QKLHandlePtr& read, const QKLHandlePtr& write)
{
    m_toThread = dynamic_cast<const QKLThreadEnd*>(write.get()) != nullptr;
    QKLNamedPipePrototype::attach(read, write);
}

bool QKLTransportPrototype::refuses(const QKLMessage& message) const
{
    return !m_toThread && hasFlag(message, Flag::WantsReply) && isCongested();
}

bool QKLTransportPrototype::sendAside(QKLMessage* message)
{
    traceSend(*message);
    m_busy = true;
    return post(message) == 0;
}

void QKLTransportPrototype::writeComplete()
{
    const Ref<QKLTransportBase> self(this);
    QKLNamedPipePrototype::writeComplete();
    m_busy = false;
    reportReady();
}

void QKLTransportPrototype::outputRelieved()
{
    reportReady();
}

void QKLTransportPrototype::defaultHandler(QKLMessage* message)
{
    deliver(message);
}

void QKLTransportPrototype::startReading()
{
    QKLNamedPipePrototype::startReading();
}

void QKLTransportPrototype::stopReading()
{
    QKLNamedPipePrototype::stopReading();
}

bool QKLTransportPrototype::isConnected() const
{
    return QKLNamedPipePrototype::isConnected();
}

void QKLTransportPrototype::forceClose()
{
    m_closed = true;
    QKLNamedPipePrototype::forceClose();
}

int QKLTransportPrototype::close(int code)
{
    const Ref<QKLTransportBase> self(this);
    QKL_LOG(Info, "Close transport %d with code %d: %s", id(), code, getErrorMessage());
    if (const auto& loop = getEventLoop())
        loop->delHandler(self);
    QKLNamedPipePrototype::close(code);
    reportDisconnect();
    return 0;
}

}  // namespace QKL
