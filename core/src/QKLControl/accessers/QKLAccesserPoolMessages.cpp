// The messages between a pool and its instances: answers, announcements, sub-requests and their replies.
#include "QKLCommon/QKLLog.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLControl/accessers/QKLAccesserPool.h"
#include "QKLControl/accessers/QKLDisconnectBroadcaster.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>

namespace QKL {

bool QKLAccesserPoolPrototype::trContext::isAnsweredBy(const QKLMessage& message) const
{
    return isFinalAnswer(message) && isAnsweredBy(message, requesterOf(message));
}

bool QKLAccesserPoolPrototype::trContext::isAnsweredBy(const QKLMessage& answer, std::string_view from) const
{
    if (!running)
        return false;
    // Ids are unique only for one requester, and a late answer to another must not free this instance.
    return requestID.empty() || (answer.id() == requestID && (requester.empty() || from == requester));
}

bool QKLAccesserPoolPrototype::send(QKLMessage* message, int write)
{
    QKLMessageHolder held(message);
    const auto destination = message->root().child(Tag::Dst);
    if (const auto index = destination ? destination->intValue(Tag::Index) : std::nullopt)
        return sendToInstance(*index, std::move(held));  // it is waiting for this: no queue, no limits

    if (!hasFlag(*message, Flag::WantsReply))
        return true;
    return QKLAccesserPrototype::send(held.release(), write);
}

bool QKLAccesserPoolPrototype::mayRefuse(const QKLMessage& message) const
{
    if (message.root().contains(Tag::Dst))
        return true;  // it may be for an instance, which can refuse it
    return hasFlag(message, Flag::WantsReply) && mayRefuseQueued();
}

bool QKLAccesserPoolPrototype::sendToInstance(int index, QKLMessageHolder message)
{
    const auto among = [index](const std::vector<Transport>& instances) {
        const auto found = std::ranges::find(instances, static_cast<std::uint32_t>(index),
                                             [](const Transport& transport) { return getTrContext(transport).index; });
        // Index 0 would match any instance that has none yet.
        return found != instances.end() && index != 0 ? *found : nullptr;
    };

    // An instance may answer before its sub-requests end, as it does for several asynchronous commands in one request.
    // Their handlers still wait, and only a reply lets them report and go.
    Transport transport = among(m_busy);
    if (!transport && !hasFlag(*message, Flag::WantsReply))
        transport = among(m_free);
    if (!transport || !transport->isConnected()) {
        m_operator->notify(message.get(), RequestEvent::Lost, {});
        return true;
    }

    if (hasFlag(*message, Flag::Complex) && !hasFlag(*message, Flag::More))
        forgetComplexRequestMessage(*message, transport);
    const std::size_t remembered = m_remembered.size();
    rememberMessage(message.get(), transport);
    if (transport->send(message.release(), Write::Queued))
        return true;
    // Its sender answers a refusal, so the loss of the instance must not report it again.
    if (m_remembered.size() > remembered)
        m_remembered.pop_back();
    return false;
}

void QKLAccesserPoolPrototype::handleIncoming(QKLMessage* message, const Transport& transport)
{
    QKLMessageHolder held(message);
    const bool more = hasFlag(*message, Flag::More);
    if (more && hasFlag(*message, Flag::NewTimeout))
        return applyAnnouncement(*message, transport);

    // A request that is handed back keeps its flags, but it is no sub-request of this instance.
    if (!hasFlag(*message, Flag::Reposted)) {
        if (hasFlag(*message, Flag::Complex) && hasFlag(*message, Flag::WantsReply))
            rememberComplexRequestMessage(*message, transport);
        if (more && hasFlag(*message, Flag::WantsReply | Flag::Complex))
            stampIndex(*message, transport);
    }
    const bool final = isFinalAnswer(*message);
    const std::string_view requester = final ? requesterOf(*message) : std::string_view();
    if (!final || !getTrContext(transport).isAnsweredBy(*message, requester)) {
        restartTimer(transport);
        return QKLAccesserPrototype::handleIncoming(held.release(), transport);
    }

    // What the base does with a final answer, which here is already matched to the instance's request.
    const Ref<QKLAccesserPrototype> self(this);
    const std::size_t left = forgetRecords(*message, requester, transport);
    finish(*message, transport, left != 0);
    m_operator->handleIncoming(held.release(), self);
}

void QKLAccesserPoolPrototype::applyAnnouncement(const QKLMessage& announcement, const Transport& transport)
{
    trContext& instance = getTrContext(transport);
    instance.timeout = m_limits.grant(instance.priorityClass, announcement.timeout());
    QKL_LOG(Debug, "[QKLAccesserPoolPrototype::handleIncoming] Timeout for message id: %s was set to %d",
            announcement.id(), instance.timeout);
    restartTimer(transport);
}

void QKLAccesserPoolPrototype::stampIndex(QKLMessage& subRequest, const Transport& transport)
{
    trContext& instance = getTrContext(transport);
    if (instance.index == 0)
        instance.index = ++m_lastIndex;
    subRequest.root().childOrAppend(Tag::Src).setInt(static_cast<int>(instance.index), Tag::Index);
}

void QKLAccesserPoolPrototype::handleFinish(QKLMessage* answer, const Transport& transport)
{
    if (getTrContext(transport).isAnsweredBy(*answer))
        finish(*answer, transport);
}

void QKLAccesserPoolPrototype::finish(QKLMessage& answer, const Transport& transport, bool hasRecords)
{
    const trContext& instance = getTrContext(transport);
    // Under the name of the step that it is part of, wherever it comes from.
    QKL_LOG(Debug, "[%s] %s: Message Handling is done", "QKL::QKLAccesserPoolPrototype::handleFinish", getID());
    if (hasFlag(answer, Flag::Reposted)) {
        // Nothing is dispatched yet: the request is on its way back here, and competes with those that wait.
        freeTransport(transport);
        answer.setPriority(recalculatePriority(answer.priority(), answer.timeout()));
        return;
    }

    m_limits.scheduleFinish(instance.priorityClass, m_busy.size() + m_queue.size());
    cleanUpTransportMessages(transport, hasRecords);
    freeTransport(transport);
    unqueue();
}

void QKLAccesserPoolPrototype::cleanUpTransportMessages(const Transport& transport, bool hasRecords)
{
    // After nearly every answer, the request that it answers was the instance's last record, and has been forgotten.
    const auto requests = hasRecords ? takeRemembered(transport) : std::vector<QKLMessageHolder>();
    auto& complex = getTrContext(transport).complex;
    if (requests.empty() && complex.empty())
        return;

    const std::string_view function = isLogged(LogLevel::Debug) ? QKL_FUNCTION : "";
    const auto logForgotten = [&](const QKLMessage& message) {
        QKL_LOG(Debug, "[%s] %s: Forgetting message %s from %s.", function, getID(), message.id(), message.origin());
    };
    if (!requests.empty())
        QKL_LOG(Debug, "[%s] %s: Forgetting messages for transport %d, msgQueueSize = %zu", function, getID(),
                transport->id(), requests.size());
    for (const QKLMessageHolder& request : requests)
        logForgotten(*request);

    if (!complex.empty())
        QKL_LOG(Debug, "[%s] %s: Forgtting Complex messages for transport %d, msgQueueSize = %zu", function, getID(),
                transport->id(), complex.size());
    for (const auto& [id, subRequest] : complex)
        logForgotten(*subRequest);
    complex.clear();
}

void QKLAccesserPoolPrototype::rememberComplexRequestMessage(const QKLMessage& request, const Transport& transport)
{
    auto& complex = getTrContext(transport).complex;
    if (request.id().empty() || complex.contains(request.id()))
        return;

    complex.emplace(request.id(), copyOf(request));
    QKL_LOG(Debug, "[%s] %s: Remembering complex message %s, for transport %d, msgQueueSize = %zu", QKL_FUNCTION,
            getID(), request.id(), transport->id(), complex.size());
}

void QKLAccesserPoolPrototype::forgetComplexRequestMessage(const QKLMessage& reply, const Transport& transport)
{
    auto& complex = getTrContext(transport).complex;
    const auto found = complex.find(reply.id());
    if (found == complex.end())
        return;

    complex.erase(found);
    QKL_LOG(Debug, "[%s] %s: Forgetting complex message %s for transport %d, QueueSize=%zu", QKL_FUNCTION, getID(),
            reply.id(), transport->id(), complex.size());
}

/// Others may keep something for an instance that has an index, so they are told when it is gone.
void QKLAccesserPoolPrototype::announceLoss(const Transport& transport)
{
    const std::uint32_t index = getTrContext(transport).index;
    auto* director = dynamic_cast<QKLDisconnectBroadcaster*>(m_operator.get());
    if (index != 0 && director)
        director->broadcastDisconnect(this, getID(), intToStr(index), {}, {}, {});
}

void QKLAccesserPoolPrototype::disconnectMessages(const Transport& transport, RequestEvent reason)
{
    if (!transport)
        return;

    const Ref<QKLAccesserPrototype> self(this);
    for (const auto& [id, subRequest] : std::exchange(getTrContext(transport).complex, {})) {
        QKLMessageHolder cancel = createCancelMessage(*subRequest);
        if (isLogged(LogLevel::Trace))
            QKL_LOG(Debug, "[%s] %s: Send cancel message : msg\n%s", QKL_FUNCTION, getID(), cancel->text());
        else
            QKL_LOG(Debug, "[%s] %s: Send cancel message %s", QKL_FUNCTION, getID(), id);
        m_operator->handleIncoming(cancel.release(), self);
    }
    QKLAccesserPrototype::disconnectMessages(transport, reason);
}

QKLMessageHolder QKLAccesserPoolPrototype::createCancelMessage(const QKLMessage& request)
{
    QKLMessageHolder message = makePacket();
    message->setType(Flag::WantsReply);
    message->setPriority(Priority::System);
    message->setOrigin(request.origin());

    QKLMessageIterator command = addSystemCommand(*message, Tag::Cancel);
    command.append(Tag::Global);
    command.append(Tag::MessageID, request.id());
    return message;
}

}  // namespace QKL
