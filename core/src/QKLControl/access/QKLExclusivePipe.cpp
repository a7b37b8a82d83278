#include "QKLControl/access/QKLExclusivePipe.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {

namespace {

constexpr const char* CLOSE_REQUEST_ID = "0";

void addressToLink(QKLMessage& message, const std::string& connectionID)
{
    if (const auto targets = message.targets(); !targets.empty()) {
        auto destination = message.root().childOrAppend(Tag::Dst);
        destination.removeChild(Tag::Target);
        destination.appendValues(Tag::Target, targets);
    }
    message.setDestination(connectionID);
    if (auto destination = message.root().child(Tag::Dst))
        destination->removeChild(Tag::Host);
}

void restoreTargets(QKLMessage& message)
{
    auto root = message.root();
    if (const auto destination = root.child(Tag::Dst)) {
        root.removeChild(Tag::Target);
        root.appendValues(Tag::Target, destination->values(Tag::Target));
    }
}

}  // namespace

QKLExclusivePipePrototype::QKLExclusivePipePrototype(const Ref<QKLOperatorAsyncPrototype>& owner,
                                                     const QKLConnectionInfo& peer)
    : QKLOpPipePrototype(owner), m_carrier(owner->getPipe()), m_opener(QKLToken::getCurrent()), m_id(generateID())
{
    QKL_ASSERT(m_carrier);
    auto connect = systemRequest(m_id);
    addSystemCommand(*connect, "connect").put(peer, Tag::ConnectionInfo);
    m_carrier->send(connect.release());
    m_carrier->m_pending.emplace(m_id, this);
}

QKLMessageHolder QKLExclusivePipePrototype::systemRequest(const std::string& id) const
{
    return QKLMessageHolder(m_owner->genPacket({}, Priority::Normal, id, Version::Current));
}

void QKLExclusivePipePrototype::setConnected(const std::string& connectionID)
{
    m_id = connectionID;
    if (m_state == State::Closed)
        return releaseLink();  // closed while connecting, when the link had no name to close it by

    m_state = State::Connected;
    const QKLTokenHolder onBehalfOf(m_opener);
    notifyWriteReady();
}

bool QKLExclusivePipePrototype::awaits(const QKLMessage& message) const
{
    if (hasFlag(message, Flag::WantsReply))
        return false;
    if (m_state == State::Connecting)
        return message.id() == m_id;
    return message.origin() == m_id || getHandler(message.id());
}

int QKLExclusivePipePrototype::send(QKLMessage* message)
{
    const auto handler = getHandler(message->id());
    const int result = m_carrier->send(message);
    if (result == 0 && handler)
        handler->writeFinished();
    return result;
}

void QKLExclusivePipePrototype::notifyWriteReady()
{
    while (m_state == State::Connected) {
        QKLMessageHolder request(popQueue());
        if (!request)
            return;
        addressToLink(*request, m_id);
        send(request.release());
    }
}

void QKLExclusivePipePrototype::handleIncoming(QKLMessage* message)
{
    restoreTargets(*message);
    dispatch(message);
}

int QKLExclusivePipePrototype::waitData()
{
    if (m_state == State::Closed)
        return -1;
    auto message = m_owner->waitForIncoming([this](const QKLMessage& candidate) { return awaits(candidate); });
    if (!message)
        return -1;
    m_carrier->handleIncoming(message.release());
    return 0;
}

void QKLExclusivePipePrototype::defaultHandler(QKLMessage* message)
{
    const QKLMessageHolder unclaimed(message);
    QKL_ASSERT(m_state != State::Connecting);
    if (unclaimed->root().contains("data/system/broadcast/disconnected"))
        close(0);
}

int QKLExclusivePipePrototype::close(int code)
{
    const Ref<QKLExclusivePipePrototype> self(this);
    processOnClose();
    return QKLOpPipePrototype::close(code);
}

void QKLExclusivePipePrototype::forceClose()
{
    const Ref<QKLExclusivePipePrototype> self(this);
    processOnClose();
    QKLOpPipePrototype::forceClose();
}

void QKLExclusivePipePrototype::abandon()
{
    m_state = State::Closed;
    QKLOpPipePrototype::abandon();
}

void QKLExclusivePipePrototype::processOnClose()
{
    if (std::exchange(m_state, State::Closed) != State::Closed)
        releaseLink();
}

void QKLExclusivePipePrototype::releaseLink()
{
    auto request = systemRequest(CLOSE_REQUEST_ID);
    addSystemCommand(*request, "close").append(Tag::ID, m_id);

    const QKLTokenHolder onBehalfOf(m_opener);
    m_carrier->send(request.release());
    m_carrier->m_connected.erase(m_id);
}

}  // namespace QKL
