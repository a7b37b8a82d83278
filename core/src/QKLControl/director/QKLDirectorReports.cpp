// What the director tells others of its own accord: what became of a request, and who is gone.
#include "QKLControl/director/QKLDirector.h"
#include "QKLMessage/QKLPackets.h"

#include <ctime>

namespace QKL {
namespace {

// Builds and sends the messages that tell a requester, the log, other accessers and the upstream
// what happened. notify turns an event into at most two reports: progressOf and errorOf classify
// it, reportToRequester and reportToLog word it, and both start from startReport.
// broadcastDisconnect puts a Disconnected element into a Broadcast command, and broadcast looks
// for that element before it passes a notice on to the accessers.
constexpr struct {
    RequestEvent event;
    int code;
} notifyErrorMap[] = {
    {RequestEvent::Lost, ErrorCode::Incomplete},
    {RequestEvent::Dropped, ErrorCode::QueueFull},
    {RequestEvent::TimedOut, ErrorCode::Timeout},
    {RequestEvent::LimitExceeded, ErrorCode::LimitExceeded},
    {RequestEvent::OutOfMemory, ErrorCode::OutOfMemory},
    {RequestEvent::Cancelled, ErrorCode::Cancelled},
    {RequestEvent::Refused, ErrorCode::Busy},
    {RequestEvent::LinkClosed, ErrorCode::LinkClosed},
    {RequestEvent::PluginNotLoaded, ErrorCode::PluginNotLoaded},
};

// Empty for an event without a row, such as Queued or Dispatched; a report that is not progress
// either then carries no error.
std::optional<int> errorOf(RequestEvent event)
{
    for (const auto& row : notifyErrorMap) {
        if (row.event == event)
            return row.code;
    }
    return std::nullopt;
}

/// Null unless the request is still under way after the event.
const char* progressOf(RequestEvent event)
{
    if (event == RequestEvent::Queued)
        return "Queueing";
    return event == RequestEvent::Dispatched ? "Processing started" : nullptr;
}

// Sets Flag::More just for Queued and Dispatched, when another report can still follow.
QKLMessageHolder startReport(const QKLMessage& request, RequestEvent event, std::string_view sender)
{
    auto report = makeReply(request, sender);
    report->setTimestamp(std::time(nullptr));
    report->setPriority(Priority::Reply);
    if (progressOf(event))
        report->setType(Flag::More);
    return report;
}

void addStep(QKLMessage& report, std::string_view text, ProgressState state)
{
    auto body = report.body();
    QKLOperatorFunctionalPrototype::addProgress(&body, QKLInfo(text), QKLRequestProgressData::NO_PERCENT, state);
}

QKLMessageHolder reportToRequester(const QKLMessage& request, RequestEvent event, std::string_view sender)
{
    auto report = startReport(request, event, sender);
    if (const char* step = progressOf(event)) {
        addStep(*report, step, ProgressState::None);
    } else if (const auto code = errorOf(event)) {
        auto body = report->body();
        QKLOperatorFunctionalPrototype::saddError(&body, QKLErrors, *code);
    }
    return report;
}

// The log gets a failure as a progress step, not as an error: for TimedOut the requester receives
// ErrorCode::Timeout through saddError, the log a Failed step with the formatted text of the same
// code.
QKLMessageHolder reportToLog(const QKLMessage& request, RequestEvent event, std::string_view sender)
{
    auto report = startReport(request, event, sender);
    report->setDestination(LOG_SUBSCRIPTION);
    report->root().removeChild(Tag::Dst);  // or a link would take it for a reply to the requester
    if (const char* step = progressOf(event))
        addStep(*report, step, ProgressState::InProgress);
    else if (const auto code = errorOf(event))
        addStep(*report, formatErrorWithCode(QKLErrors, *code), ProgressState::Failed);
    return report;
}

void addInstance(QKLMessage& notice, Tag section, const std::string& index)
{
    if (!index.empty())
        notice.root().append(section).append(Tag::Index, index);
}

}  // namespace

// The message stays the caller's, since both reports are packets of their own. A non-empty text
// names the sender towards the requester, while the log's copy names m_id.
void QKLDirectorPrototype::notify(QKLMessage* message, RequestEvent event, const std::string& text)
{
    // Nearly every event is progress that nobody asked to hear of.
    if (!message || (progressOf(event) && !message->wantsProgress()))
        return;
    if (!hasFlag(*message, Flag::WantsReply) || message->id().empty())
        return;

    // Routing the log's copy may well make an accesser drop the request, so it is read before that.
    auto report = reportToRequester(*message, event, text.empty() ? m_id : text);
    Accesser requester = findAccesser(message->origin());
    // The null accesser makes defaultHandle return at once, so a log copy that finds no subscriber
    // causes no error reply.
    if (message->wantsLogging())
        handleIncoming(reportToLog(*message, event, m_id).release(), nullptr);

    if (!requester)
        requester = m_Accesser;
    if (requester)
        requester->send(report.release());
}

void QKLDirectorPrototype::broadcastDisconnect(const Accesser& accesser, const std::string& name,
                                               const std::string& sourceIndex, const std::string& target,
                                               const std::string& targetIndex, const std::string& messageID)
{
    const auto notice = makePacket();
    notice->setRootName("packet");
    if (!messageID.empty())
        notice->setID(messageID);
    notice->setPriority(Priority::System);
    notice->setOrigin(name);
    if (!target.empty()) {
        notice->setDestination(target);
        addInstance(*notice, Tag::Dst, targetIndex);
    }
    addInstance(*notice, Tag::Src, sourceIndex);
    addSystemCommand(*notice, Tag::Broadcast).append(Tag::Disconnected);

    // Without a target the notice is handled here; with one it goes to the accesser, or is routed
    // when there is none. A target equal to m_id without an accesser gets no local delivery.
    // handleIncoming takes ownership of what it is given, so it gets a clone and the notice
    // remains for the upstream.
    if (target.empty())
        systemMessage(notice.get(), nullptr);
    else if (accesser)
        accesser->send(notice->clone());
    else if (target != m_id)
        handleIncoming(notice->clone(), nullptr);

    if (const Accesser upstream = m_Accesser)
        upstream->send(notice->clone());
}

int QKLDirectorPrototype::broadcast(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message)
{
    if (!permit(Right::Ping, reply))
        return CommandResult::Reply;
    if (request->contains(Tag::Disconnected)) {
        // Whatever a client sends is a request, and accessers would wait for its answer.
        const auto notice = copyOf(*message);
        notice->setType(message->flags() & ~Flag::WantsReply);
        for (const auto& accesser : accessers(Clients::Skip))
            accesser->handleDisconnected(*notice);
    }
    // Read from the request itself, since only the copy lost the flag. A request without
    // Disconnected gets its ok as well.
    if (!hasFlag(*message, Flag::WantsReply))
        return CommandResult::Silent;
    addOk(reply);
    return CommandResult::Reply;
}

}  // namespace QKL
