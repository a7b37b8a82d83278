#include "QKLControl/accessers/QKLAccesserExtern.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLProcessWatch.h"
#include "QKLControl/accessers/QKLStartOperator.h"
#include "QKLControl/accessers/QKLTransport.h"
#include "QKLControl/accessers/QKLWayBack.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <algorithm>

namespace QKL {

namespace {

constexpr std::chrono::seconds KILL_TIMEOUT{20};

/// The pipe to a child. However it comes to close, even when its accesser no longer listens, the child's time runs.
class ExternTransport : public QKLTransportPrototype {
public:
    ExternTransport(int pid, Ref<QKLProcessWatch> child)
        : QKLTransportPrototype(nullptr, pid), m_child(std::move(child))
    {
    }

    int close(int code) override
    {
        m_child->endWithin(KILL_TIMEOUT);
        return QKLTransportPrototype::close(code);
    }

    QKLProcessWatch& child() const { return *m_child; }

private:
    const Ref<QKLProcessWatch> m_child;
};

QKLProcessWatch& childOf(const Ref<QKLTransportBase>& transport)
{
    return static_cast<ExternTransport&>(*transport).child();
}

/// Who sent a message: a client or an operator and, when that runs on this agent, which of its instances.
struct Sender {
    Sender(const QKLMessage& message, const QKLEID& ownEID) : name(message.origin())
    {
        const auto source = message.root().child(Tag::Src);
        if (!source)
            return;
        const auto host = source->get<QKLEID>(Tag::Host);
        if (!host || !host->isValid() || *host == ownEID)
            index = source->intValue(Tag::Index).value_or(0);
    }

    bool operator==(const Sender&) const = default;

    std::string_view name;
    int index = 0;
};

}  // namespace

template <class Base, class Executer>
QKLAccesserExternPrototype<Base, Executer>::QKLAccesserExternPrototype(Executer* executer,
                                                                       const Ref<QKLOperatorPrototype>& owner,
                                                                       const Ref<QKLOpFactory>& factory, int, int, int)
    : Base(owner, factory), m_executer(executer)
{
}

template <>
QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::QKLAccesserExternPrototype(QKLExternProgramExecuter* executer,
                                                                                 const Ref<QKLOperatorPrototype>& owner,
                                                                                 const Ref<QKLOpFactory>& factory,
                                                                                 int normalLimit, int heavyLimit,
                                                                                 int urgentLimit)
    : QKLAccesserPoolPrototype(owner, factory, normalLimit, urgentLimit, heavyLimit), m_executer(executer)
{
}

template <class Base, class Executer>
QKLAccesserPrototype::Transport QKLAccesserExternPrototype<Base, Executer>::opStart()
{
    QKLHandlePtr in;
    QKLHandlePtr out;
    int pid = 0;
    if (m_executer->createProcess(in, out, pid) != 0) {
        QKL_LOG(Error, "%s: %s", this->getID(), getErrorMessage());
        return nullptr;
    }

    const auto child = QKLProcessWatch::start(m_executer->process(pid), this->eventLoop());
    const auto pipe = makeRef<ExternTransport>(pid, child);
    const Transport transport = this->openTransport(pipe, in, out);
    if (!transport) {
        child->endWithin({});
        return nullptr;
    }
    // A child serves one request at a time, as an instance on a thread does, so its answers wait for their reader.
    pipe->waitForReaders(QKLFeed::Waits::ForAnswers);
    return transport;
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::answerUnstartable(QKLMessageHolder request)
{
    if (!isReported(*request))
        return;
    const Ref<QKLAccesserPrototype> self(this);
    this->m_operator->handleIncoming(
        makeErrorReply(*request, this->getID(), ErrorCode::Execute, m_executer->program()).release(), self);
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::handleTimeout(const Transport& transport)
{
    if (!this->isOverdue(transport))
        return;
    childOf(transport).endWithin(Executer::EXIT_PATIENCE);
    transport->terminate();
}

template <class Base, class Executer>
int QKLAccesserExternPrototype<Base, Executer>::terminate(QKLMessage* cancelMessage, const Transport& transport)
{
    if (cancelMessage && transport)
        childOf(transport).endWithin(KILL_TIMEOUT);
    return Base::terminate(cancelMessage, transport);
}

template <>
int QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::terminate(QKLMessage* cancelMessage,
                                                                      const Transport& transport)
{
    if (cancelMessage && transport)
        watchCancel(*cancelMessage, transport);
    if (!cancelMessage)
        m_cancels.clear();
    return QKLAccesserSinglePrototype::terminate(cancelMessage, transport);
}

template <>
void QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::handleTimeout(const Transport& transport)
{
    checkCancels(transport);
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::handleFinish(QKLMessage* answer, const Transport& transport)
{
    Base::handleFinish(answer, transport);
}

// A watch means the requests that ran when its cancel came. Left after they have ended, it would kill the child for a
// later request of the same id that nobody has cancelled.
template <>
void QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::handleFinish(QKLMessage* answer,
                                                                          const Transport& transport)
{
    QKLAccesserSinglePrototype::handleFinish(answer, transport);
    if (m_cancels.empty())
        return;
    const auto runs = [&](const QKLMessage* request) {
        return std::ranges::any_of(m_remembered, [&](const auto& record) { return record.message.get() == request; });
    };
    const auto ended = [&](CancelWatch& watch) {
        if (watch.transport != transport)
            return false;
        std::erase_if(watch.requests, [&](const QKLMessage* request) { return !runs(request); });
        return watch.requests.empty();
    };
    if (std::erase_if(m_cancels, ended) > 0)
        armCancelTimer(transport);
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::watchCancel(const QKLMessage& cancelMessage,
                                                             const Transport& transport)
{
    const auto command = cancelMessage.root().child("/data/system/cancel");
    const auto id = command ? command->value(Tag::MessageID) : std::nullopt;
    if (!id)
        return;

    std::erase_if(m_cancels, [&](const CancelWatch& watch) { return watch.transport != transport; });
    const bool anySource = command->contains(Tag::Global);
    const auto way = wayBackOf(cancelMessage);
    const auto isWatched = [&](const QKLMessage* request) {
        return std::ranges::any_of(m_cancels, [&](const CancelWatch& earlier) {
            return std::ranges::find(earlier.requests, request) != earlier.requests.end();
        });
    };
    CancelWatch watch{transport, QKLClock::now() + KILL_TIMEOUT, {}};
    for (const auto& record : this->m_remembered) {
        const QKLMessage& request = *record.message;
        if (record.transport == transport && request.id() == *id &&
            (anySource || (request.origin() == cancelMessage.origin() && cameBy(request, way))) && !isWatched(&request))
            watch.requests.push_back(&request);
    }
    // A repeat decides nothing for the requests that an earlier one means: that one is due first.
    if (watch.requests.empty())
        return;
    m_cancels.push_back(std::move(watch));
    armCancelTimer(transport);
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::checkCancels(const Transport& transport)
{
    const auto now = QKLClock::now();
    std::vector<CancelWatch> due;
    std::erase_if(m_cancels, [&](CancelWatch& watch) {
        if (watch.transport != transport || watch.deadline > now)
            return watch.transport != transport;
        due.push_back(std::move(watch));
        return true;
    });

    std::vector<QKLMessageHolder> cancelled;
    std::erase_if(this->m_remembered, [&](auto& record) {
        const bool meant = record.transport == transport && std::ranges::any_of(due, [&](const CancelWatch& watch) {
                               return std::ranges::find(watch.requests, record.message.get()) != watch.requests.end();
                           });
        if (meant)
            cancelled.push_back(std::move(record.message));
        return meant;
    });
    armCancelTimer(transport);
    if (cancelled.empty())
        return;

    QKL_LOG(Info, "%s: a cancelled request still runs in process %d, which is killed", this->getID(), transport->id());
    const Ref<QKLAccesserPrototype> self(this);
    // Nothing more is read from it: what it has written by now, an answer to one of these too, would be a second one.
    transport->terminate();
    for (const QKLMessageHolder& request : cancelled)
        this->m_operator->notify(request.get(), RequestEvent::Cancelled, this->getID());
    childOf(transport).endWithin({});
}

/// The transport's timer is the one of the earliest cancel that is still to be checked.
template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::armCancelTimer(const Transport& transport)
{
    this->eventLoop()->delHandler(transport);
    if (m_cancels.empty())
        return;

    const auto earliest = std::ranges::min(m_cancels, {}, &CancelWatch::deadline).deadline;
    const auto left = std::chrono::ceil<std::chrono::seconds>(earliest - QKLClock::now());
    transport->set(std::max<std::int64_t>(left.count(), 0), 0);
    this->eventLoop()->addHandler(transport);
}

// The loss of a child is passed on only when the child has ended, or has had a moment to, wherever that matters: its
// exit code may be the reason why its requests are lost, and an accesser that ends should leave nothing behind.
template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::disconnect(const Transport& transport)
{
    std::erase_if(m_cancels, [&](const CancelWatch& watch) { return watch.transport == transport; });
    const bool hadRequests =
        std::ranges::any_of(this->m_remembered, [&](const auto& record) { return record.transport == transport; });
    if (!transport || !(this->m_terminated || (hadRequests && !transport->isTerminated())))
        return Base::disconnect(transport);

    if (this->m_terminated)
        childOf(transport).endWithin(Executer::EXIT_PATIENCE);
    transport->disconnect();
    childOf(transport).await(Executer::EXIT_PATIENCE, [self = Ref<QKLAccesserExternPrototype>(this), transport] {
        self->Base::disconnect(transport);
    });
}

template <class Base, class Executer>
void QKLAccesserExternPrototype<Base, Executer>::disconnectMessages(const Transport& transport, RequestEvent reason)
{
    if (!transport)
        return;

    int exitCode = QKLProcess::NO_EXIT_CODE;
    m_executer->terminateProcess(transport->id(), exitCode, false, {});
    if (exitCode == EXIT_PLUGIN_NOT_LOADED)
        reason = RequestEvent::PluginNotLoaded;
    else if (reason == RequestEvent::None && !transport->isTerminated())
        reason = RequestEvent::Lost;
    Base::disconnectMessages(transport, reason);
}

template <class Base, class Executer>
bool QKLAccesserExternPrototype<Base, Executer>::handleDisconnected(const QKLMessage& notice)
{
    return Base::handleDisconnected(notice);
}

template <>
bool QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::handleDisconnected(const QKLMessage& notice)
{
    const Sender gone(notice, m_operator->getEID());
    // A client of another agent is gone only with its own requests; the link with all of theirs.
    const auto way = wayBackOf(notice);
    std::map<Transport, QKLMessageHolder> cancels;
    for (const rememberedMessage_t& record : m_remembered) {
        if (Sender(*record.message, m_operator->getEID()) != gone || !cameBy(*record.message, way) ||
            cancels.contains(record.transport))
            continue;
        QKL_LOG(Debug, "cancel request from %s/%d", gone.name, gone.index);
        cancels.emplace(record.transport, createCancelMessage(*record.message));
    }

    for (const auto& [transport, cancel] : cancels)
        terminate(cancel.get(), transport);
    return !cancels.empty();
}

template class QKLAccesserExternPrototype<QKLAccesserPoolPrototype>;
template class QKLAccesserExternPrototype<QKLAccesserSinglePrototype>;

}  // namespace QKL
