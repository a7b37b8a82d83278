#include "QKLControl/access/QKLOpPipe.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/access/QKLExclusivePipe.h"
#include "QKLSecurity/QKLToken.h"

namespace QKL {

namespace {

/// Runs a task under the token that was current when it began, so that a handler has its requester's rights, and
/// no others, whoever else the operator has served meanwhile.
class TaskUnderToken : public QKLTaskHandlerPrototype {
public:
    explicit TaskUnderToken(Ref<QKLTaskHandlerPrototype> task) : m_task(std::move(task)) {}

    void handle(QKLMessage* message) override
    {
        const QKLTokenHolder onBehalfOf(m_token);
        m_task->handle(message);
    }

    void closed(int code) override
    {
        const QKLTokenHolder onBehalfOf(m_token);
        m_task->closed(code);
    }

    void writeFinished() override
    {
        const QKLTokenHolder onBehalfOf(m_token);
        m_task->writeFinished();
    }

private:
    const Ref<QKLTaskHandlerPrototype> m_task;
    const QKLToken m_token = QKLToken::getCurrent();
};

}  // namespace

QKLOpPipePrototype::QKLOpPipePrototype(Ref<QKLOperatorAsyncPrototype> owner) : m_owner(std::move(owner)) {}

QKLOpPipePrototype::~QKLOpPipePrototype() = default;

int QKLOpPipePrototype::post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler, std::string* id)
{
    QKLMessageHolder request(message);
    addFlags(*request, Flag::WantsReply);
    stampCurrentToken(*request);
    if (!handler)
        return QKLPipePrototype::post(request.release(), nullptr, id);

    std::string posted;
    if (QKLPipePrototype::post(request.release(), makeRef<TaskUnderToken>(handler), &posted) != 0)
        return -1;
    if (id)
        *id = posted;
    m_owner->onCommandAbandoned([pipe = Ref<QKLOpPipePrototype>(this), posted] { pipe->forgetMsg(posted, 0); });
    return 0;
}

int QKLOpPipePrototype::send(QKLMessage* message)
{
    QKLMessageHolder request(message);
    addFlags(*request, Flag::More | Flag::WantsReply);
    postAsOwner(std::move(request));
    return 0;
}

void QKLOpPipePrototype::notifyWriteReady()
{
    while (QKLMessageHolder request{popQueue()})
        postAsOwner(std::move(request));
}

void QKLOpPipePrototype::postAsOwner(QKLMessageHolder request)
{
    request->setOrigin(m_owner->getID());
    m_owner->post(request.release());
}

void QKLOpPipePrototype::handleIncoming(QKLMessage* message)
{
    const auto found = m_connected.find(message->origin());
    if (found == m_connected.end())
        return dispatch(message);

    const auto exclusive = found->second;
    exclusive->handleIncoming(message);
}

void QKLOpPipePrototype::defaultHandler(QKLMessage* message)
{
    QKLMessageHolder held(message);
    if (const auto pending = m_pending.find(message->id()); pending != m_pending.end())
        return finishConnecting(m_pending.extract(pending).mapped(), *message);

    // When a request cannot travel over its link, the director says so in its own name.
    for (const auto& entry : m_connected) {
        if (const auto exclusive = entry.second; exclusive->awaits(*message))
            return exclusive->handleIncoming(held.release());
    }
    m_owner->process(held.release());
}

void QKLOpPipePrototype::finishConnecting(const Ref<QKLExclusivePipePrototype>& pipe, const QKLMessage& answer)
{
    const auto error = findError(answer);
    const std::string connectionID(answer.root().value("data/system/id").value_or(""));
    if (error || connectionID.empty()) {
        QKL_LOG(Warning, "[%s] %s: Exclusive connection refused: %s", QKL_FUNCTION, m_owner->getID(),
                error ? error->text : "no connection id");
        pipe->close(0);
        return;
    }
    m_connected[connectionID] = pipe;
    pipe->setConnected(connectionID);
}

void QKLOpPipePrototype::abandon()
{
    endTasks();
    for (auto* pipes : {&m_pending, &m_connected}) {
        for (const auto& entry : std::exchange(*pipes, {}))
            entry.second->abandon();
    }
}

}  // namespace QKL
