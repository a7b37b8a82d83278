// What a functional operator tells the requester while it works: progress, and how long it needs.
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLEnvironment/QKLEnvCache.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {

namespace {

constexpr int NO_PERCENT = QKLRequestProgressData::NO_PERCENT;
constexpr int COMPLETE = 100;

// Takes the name first, whereas the `QKLInfo` constructor wants the value first.
QKLInfo parameter(std::string_view name, std::string_view value)
{
    return QKLInfo(value, name, QKLInfo::Kind::Value);
}

void addStatus(QKLInfo& info, std::string_view status)
{
    info.addToMessage(" is %status%");
    info.setParameter(QKLInfo(status, "status"));
}

const char* kindName(const QKLEnv::Type& type)
{
    if (type == "karvessa")
        return "Container";
    return type == "tembrook" ? "Virtual Machine" : "Hardware Node";
}

/// What to call these environments: after the first of them, and in the plural when all are of one type.
std::string kindOf(const QKLEIDList& environments)
{
    // The list must not be empty, since its first entry is read unchecked; `makeProgressInfo` sees
    // to that.
    const auto cache = envCache();
    const auto first = cache->getEnvCopy(environments.front());
    const auto type = first ? first->getType() : QKLEnv::Type();

    std::string kind;
    for (const auto& eid : environments) {
        const auto environment = cache->getEnvCopy(eid);
        if (!environment)
            continue;
        // The first differing type ends the search without a plural: two containers give
        // "Container(s)", a container followed by a virtual machine gives "Container".
        if (environment->getType() != type)
            return kind;
        kind = kindName(type);
    }
    return environments.size() > 1 ? kind + "(s)" : kind;
}

void routeToLog(QKLMessage& report, bool alsoToRequester)
{
    if (alsoToRequester) {
        report.addSubscriptionName(LOG_SUBSCRIPTION);
        return;
    }
    // The report was built as a reply, so it must lose its destination and reply route, or it
    // would still be addressed to a requester who did not ask for progress.
    report.root().removeChild(Tag::Dst);
    report.root().removeChild(Tag::ReplyRoute);
    report.setDestination(LOG_SUBSCRIPTION);
}

}  // namespace

int QKLOperatorFunctionalPrototype::reportTimeout(QKLMessageIterator* request, int timeout)
{
    const QKLMessage& message = *request->getMessage();
    // Running it again would answer it again, and an announcement would come after its answer.
    if (m_reposted || wasAnswered(message))
        return -1;

    if (needsReposting(message, timeout)) {
        repost(message, timeout);
        return -1;
    }
    announceTimeout(message, timeout);
    return 0;
}

/// An announcement cannot lift a request above the limit of its priority class; only another trip through the
/// queue can. That trip is made once, and only while running the request again repeats nothing.
bool QKLOperatorFunctionalPrototype::needsReposting(const QKLMessage& request, int timeout) const
{
    // Suppose the limit is 300 seconds and a handler asks for 600: 600 >= 300, so the request is
    // reposted with 600. On its second run it carries the flag and that same timeout, so the 600
    // is merely announced. Once a command has run to its end `m_repeatable` is false, and a long
    // timeout is announced even without the trip.
    const bool madeTheTrip = hasFlag(request, Flag::Reposted) && request.timeout() == timeout;
    return m_repeatable && !madeTheTrip && timeout >= request.timeoutLimit().value_or(request.timeout());
}

void QKLOperatorFunctionalPrototype::repost(const QKLMessage& request, int timeout)
{
    auto again = copyOf(request);
    // `beginCommand` has put the running command's own id on the request; the rerun must go under
    // the id that the requester knows.
    if (m_multyCommand)
        again->setID(m_parentTaskID);
    again->setDestination(getID());
    again->setType((request.flags() | Flag::Reposted) & ~Flag::More);
    again->setTimeout(timeout);

    // The state keeps `Director::run` from sending a reply, and `m_reposted` stops `custom` from
    // running the commands that remain.
    m_state = ANSWER_LATER;
    m_reposted = true;
    // It runs again from the start, and what the command has begun so far would answer it too.
    if (m_takeBacks) {
        // The list is emptied before its steps run, so none runs twice: `callHandler` later finds
        // only what was added after this point.
        for (const auto& step : std::exchange(*m_takeBacks, {}))
            step();
    }
    post(again.release());
}

void QKLOperatorFunctionalPrototype::announceTimeout(const QKLMessage& request, int timeout)
{
    auto announcement = makePacket();
    announcement->setRootName("packet");
    if (!request.id().empty())
        announcement->setID(request.id());
    announcement->setTimeout(timeout);
    announcement->setType(Flag::More | Flag::NewTimeout);

    // Kept for `reportProgress`, which announces it again when a report is not wanted.
    m_pendingTimeout = timeout;
    post(announcement.release());
}

int QKLOperatorFunctionalPrototype::callback(const char* text)
{
    QKL_ASSERT(m_callbackRequest);
    reportProgress(m_callbackRequest, QKLInfo(text), NO_PERCENT, ProgressState::InProgress);
    return 0;
}

void QKLOperatorFunctionalPrototype::reportProgress(QKLMessageIterator* request, const QKLInfo& info, int percent,
                                                    ProgressState state, const char* command,
                                                    const QKLEIDList* environments)
{
    logMulty(__PRETTY_FUNCTION__);
    const QKLMessage& message = *request->getMessage();
    // With logging requested, the stretch from `reportStart` to `reportFinish` is reported even if
    // the requester wants no progress.
    const bool wanted = message.wantsProgress() || (m_logged && m_finalReport);
    if (!wanted || (info.empty() && percent == NO_PERCENT)) {
        // A report would have restarted the instance's timer, and progress should do so when nobody listens too.
        if (m_pendingTimeout != 0)
            reportTimeout(request, m_pendingTimeout);
        return;
    }

    if (m_multyCommand)
        reportMultyProgress(message, command);
    if (std::string id; message.getID(id) == 0)
        reportProgressInternal(message, info, percent, state, command, environments, id);
}

void QKLOperatorFunctionalPrototype::reportMultyProgress(const QKLMessage& request, const char* command)
{
    // Cleared by the first report, so the start goes out once per request. `finiMulty` posts the
    // finish only when it finds this cleared, so no finish appears without a start.
    if (std::exchange(m_reportMultyStart, false))
        reportProgressInternal(request, QKLInfo("Operations are started"), 0, ProgressState::Started, command, nullptr,
                               m_parentTaskID);

    // `beginCommand` sets this anew for each command, so the parent task learns of the child's id
    // before the child's first own report.
    if (std::exchange(m_reportCommandID, false)) {
        QKLInfo info("Executing operation");
        info.addParameter(parameter("task_id", m_parentTaskID));
        info.addParameter(parameter("child_id", request.id()));
        reportProgressInternal(request, info, 0, ProgressState::InProgress, nullptr, nullptr, m_parentTaskID);
    }
}

void QKLOperatorFunctionalPrototype::reportProgressInternal(const QKLMessage& request, const QKLInfo& info, int percent,
                                                            ProgressState state, const char* command,
                                                            const QKLEIDList* environments, std::string_view taskID)
{
    auto report = makeReply(request, getID());
    // For reports on the task as a whole this is the parent's id, while `request` may still carry
    // the running command's.
    report->setID(taskID);
    report->setType(Flag::More);

    auto body = report->body();
    const std::string operation = command ? getID() + "." + command : "";
    addProgress(&body, info, percent, state, operation.c_str(), environments);
    if (m_logged && m_finalReport)
        routeToLog(*report, request.wantsProgress());
    post(report.release());
}

void QKLOperatorFunctionalPrototype::addProgress(QKLMessageIterator* at, const QKLInfo& info, int percent,
                                                 ProgressState state, const char* name, const QKLEIDList* environments)
{
    QKLRequestProgressData progress;
    // Works on a copy, so the parameters added below do not pile up in the caller's `info`, which
    // for `reportFinish` is `m_taskInfo`.
    progress.info = info;
    progress.percent = percent;
    progress.state = state;
    if (name)
        progress.operation = name;
    if (environments)
        progress.environments = *environments;

    for (const auto& eid : progress.environments)
        progress.info.addParameter(QKLEnvInfo(eid));
    progress.info.setParameter(QKLEnvInfo(QKLConfiguration::getLocalEID(), "source_env"));
    at->put(progress, Tag::Progress);
}

void QKLOperatorFunctionalPrototype::makeProgressInfo(QKLInfo& info)
{
    info = QKLInfo("Operation");
    info.setParameter(parameter("op_name", getID() + "." + m_commandName));
    // `beginCommand` empties `m_environments`, so a handler must fill it before `reportStart` for
    // the text to mention them.
    if (!m_environments.empty())
        info.addToMessage(" with the " + kindOf(m_environments) + " %env%");
}

void QKLOperatorFunctionalPrototype::reportStart(QKLMessageIterator* request)
{
    QKLInfo task;
    makeProgressInfo(task);
    reportStarted(request, std::move(task));
}

void QKLOperatorFunctionalPrototype::reportStart(QKLMessageIterator* request, const std::string& detail,
                                                 const std::string& text)
{
    QKLInfo task(text);
    // A given text stands alone; `detail` serves only to extend the default text.
    if (task.empty()) {
        makeProgressInfo(task);
        task.addToMessage(" " + detail);
    }
    reportStarted(request, std::move(task));
}

void QKLOperatorFunctionalPrototype::reportStarted(QKLMessageIterator* request, QKLInfo task)
{
    m_taskInfo = task;
    addStatus(task, "started");
    reportStart(request, task, QKLInfo());
}

void QKLOperatorFunctionalPrototype::reportStart(QKLMessageIterator* request, const QKLInfo& info,
                                                 const QKLInfo& taskInfo)
{
    m_taskInfo = taskInfo;
    if (m_taskInfo.empty())
        makeProgressInfo(m_taskInfo);
    // Set before the report, since `reportProgress` and `reportProgressInternal` look at it to
    // decide whether and where a logged request's report goes.
    m_finalReport = true;
    reportProgress(request, info, 0, ProgressState::Started, m_commandName.c_str(), &m_environments);
}

void QKLOperatorFunctionalPrototype::reportFinish(QKLMessageIterator* request)
{
    // Errors must be added before this call, and `reportStart` must have run, since its text is
    // continued here. With "no space" in `m_errorText` the text ends in "is finished with errors:
    // no space." once its parameters are filled in, and the state is `Failed`.
    const bool failed = !m_errorText.empty();
    addStatus(m_taskInfo, "finished");
    m_taskInfo.addToMessage(failed ? " with errors: %error%." : " successfully.");
    if (failed)
        m_taskInfo.setParameter(parameter("error", m_errorText));

    reportProgress(request, m_taskInfo, COMPLETE, failed ? ProgressState::Failed : ProgressState::Succeeded,
                   m_commandName.c_str(), &m_environments);
    // Cleared only now, because the report above still needs it to reach the log.
    m_finalReport = false;
}

}  // namespace QKL
