// How a functional operator runs a request: under the request's token, either one built-in command or the
// commands that the request has for this operator. Their outputs gather in a sink, which sends the reply.
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include "QKLCommon/QKLLog.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>
#include <iterator>

namespace QKL {

namespace {

/// The text of the exception that `work` throws, if any.
template <class Work>
std::optional<std::string> failureOf(Work work)
{
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown exception";
    }
}

/// An output under construction.
struct Scratch {
    explicit Scratch(const QKLMessage& request) : message(request.newMessage()), at(message->root()) {}

    QKLMessageHolder message;
    QKLMessageIterator at;
};

}  // namespace

/// The commands below `system` that every functional operator knows.
class QKLOperatorFunctionalPrototype::System {
public:
    using Handler = void (System::*)(const QKLMessageIterator& command, QKLMessageIterator& reply);

    explicit System(QKLOperatorFunctionalPrototype& owner) : m_owner(owner) {}

    /// Null for a command that is not built in.
    static Handler find(std::string_view name)
    {
        if (name == "cancel")
            return &System::cancel;
        if (name == "restart")
            return &System::restart;
        return name == "configuration" ? &System::configuration : nullptr;
    }

    /// A notice wants no reply. One that does is answered, or it would keep this instance from all other requests.
    void disconnected(const QKLMessageIterator& command, QKLMessageIterator&)
    {
        const std::string index(command.value("/src/index").value_or(""));
        m_owner.disconnectClient(std::string(command.getMessage()->origin()), index);
    }

private:
    void cancel(const QKLMessageIterator& command, QKLMessageIterator&)
    {
        if (const auto id = command.value(Tag::MessageID))
            m_owner.cancel(std::string(*id), std::string(command.getMessage()->origin()));
    }

    void restart(const QKLMessageIterator&, QKLMessageIterator&) {}

    void configuration(const QKLMessageIterator& command, QKLMessageIterator& reply)
    {
        if (!hasRight(Right::Configure))
            m_owner.addError(&reply, QKLErrors, ErrorCode::Unauthorized);
        else if (!m_owner.apply(command.getMessage()))
            m_owner.addError(&reply, QKLErrors, ErrorCode::InvalidPacket, "");
        else
            addOk(&reply);
    }

    QKLOperatorFunctionalPrototype& m_owner;
};

/// Sees one request through.
class QKLOperatorFunctionalPrototype::Director {
public:
    Director(QKLOperatorFunctionalPrototype& owner, QKLMessage& request, Replies::Debit& sink)
        : m_owner(owner), m_request(request), m_sink(sink)
    {
    }

    void run()
    {
        if (auto token = effectiveToken(m_request)) {
            const QKLTokenHolder onBehalfOf(std::move(*token));
            if (const auto failure = failureOf([this] { dispatch(); }))
                abandon(*failure);
        } else {
            putError(ErrorCode::Unauthorized);
        }

        if (m_owner.m_state != ANSWER_LATER && !m_owner.m_reposted)
            m_sink.send();
    }

private:
    void dispatch()
    {
        const auto body = m_request.root().child(Tag::Data);
        if (!body)
            return;

        auto cursor = *body;  // the hooks may move it
        m_owner.preProcess(&cursor, nullptr);
        if (!systemPass(*body) && hasFlag(m_request, Flag::WantsReply))
            commandPass(*body);
        cursor = *body;
        m_owner.postProcess(&cursor, nullptr);
    }

    /// True when the message was a built-in command.
    bool systemPass(const QKLMessageIterator& body)
    {
        const auto system = body.child(Tag::System);
        if (!system)
            return false;

        const auto broadcast = system->child(Tag::Broadcast);
        if (const auto notice = broadcast ? broadcast->child(Tag::Disconnected) : std::nullopt) {
            runBuiltIn(&System::disconnected, *notice);
            return true;
        }
        if (!hasFlag(m_request, Flag::WantsReply))
            return false;

        for (const auto command : system->children()) {
            if (const auto handler = System::find(command.name())) {
                runBuiltIn(handler, command);
                return true;
            }
        }
        return false;
    }

    void runBuiltIn(System::Handler handler, const QKLMessageIterator& command)
    {
        Scratch output(m_request);
        System system(m_owner);
        (system.*handler)(command, output.at);
        m_sink.put(std::move(output.message), {});
    }

    void commandPass(const QKLMessageIterator& body)
    {
        m_owner.initMulty(body);
        if (m_owner.m_multyCommand && !commandIDsFit(body))
            putError(ErrorCode::LimitExceeded);
        else
            runSections(body);
        m_owner.finiMulty(&m_request);
    }

    /// Each command's id repeats the request's, so a small packet could cost any amount of copying.
    bool commandIDsFit(const QKLMessageIterator& body) const
    {
        std::size_t commands = 0;
        for (const auto section : body.children(m_owner.getID()))
            commands += section.children().count();
        return commands * m_request.id().size() <= MAX_PACKET_SIZE;
    }

    void runSections(const QKLMessageIterator& body)
    {
        for (const auto section : body.children()) {
            if (section.name() == m_owner.getID() && custom(section) != 0)
                break;
        }
    }

    /// Runs the commands in one element that is named after the operator. -1: no further ones are to run.
    int custom(const QKLMessageIterator& section)
    {
        for (const auto command : section.children()) {
            const bool known = runCommand(command);
            if (m_owner.m_reposted)
                return -1;
            if (!known || (m_owner.m_state != ANSWER_NOW && !mustFold()))
                break;
        }
        if (mustFold())
            fold();
        return m_owner.m_state == ANSWER_NOW ? 0 : -1;
    }

    /// False for a command that the operator does not have.
    bool runCommand(const QKLMessageIterator& command)
    {
        beginCommand(command.name());
        const auto entry = m_owner.m_commands.find(command.name());
        const bool listed = entry != m_owner.m_commands.end();
        const bool known = listed && entry->second.handler;

        Scratch output(m_request);
        m_owner.applyNamespace(output.at);
        if (listed && entry->second.replyNamespace)
            output.at.setNSID(entry->second.replyNamespace);

        if (known)
            callHandler(entry->second.handler, command, output);
        else
            saddError(&output.at, QKLErrors, listed ? ErrorCode::NotSupported : ErrorCode::InvalidFunction,
                      command.name());

        m_owner.m_repeatable = false;
        if (m_owner.m_multyCommand && !m_owner.m_firstError)
            m_owner.m_firstError = errorIn(*output.message);
        m_sink.put(std::move(output.message), m_owner.getID());
        return known;
    }

    void beginCommand(std::string_view name)
    {
        m_owner.m_commandName = name;
        m_owner.m_taskInfo = {};
        m_owner.m_errorText.clear();
        m_owner.m_finalReport = false;
        m_owner.m_logged = m_request.wantsLogging();
        m_owner.m_environments.clear();
        if (m_owner.m_multyCommand) {
            m_request.setID(m_owner.m_parentTaskID + "/" + generateID());
            m_owner.m_reportCommandID = true;
        }
    }

    void callHandler(CommandEntry::Handler handler, QKLMessageIterator command, Scratch& output)
    {
        const int stateBefore = m_owner.m_state;
        auto outerTakeBacks = std::exchange(m_owner.m_takeBacks, std::vector<std::function<void()>>());
        const std::uint64_t run = ++m_owner.m_runs;
        const std::uint64_t outerRun = std::exchange(m_owner.m_run, run);
        m_owner.startCallback(&command);
        const auto failure = failureOf([&] { (m_owner.*handler)(&command, &output.at); });
        m_owner.stopCallback();
        m_owner.m_run = outerRun;
        auto takeBacks = std::exchange(m_owner.m_takeBacks, std::move(outerTakeBacks));
        if (wasAnsweredDuring(run, outerRun)) {
            // What it began stays, since it may be what answered; what it wrote or threw after would answer again.
            std::ranges::move(*takeBacks, std::back_inserter(m_begun));
            if (failure)
                logFailure(*failure);
            m_owner.asyncCommand();
            output = Scratch(m_request);
            return;
        }
        if (!failure && !m_owner.m_reposted) {
            std::ranges::move(*takeBacks, std::back_inserter(m_begun));  // the request may yet fail after it
            return;
        }
        // Nothing that the command has begun is to answer a request that its failure answers, or that it has handed
        // back to run again: what it began before it did so has gone then, and what it has begun since goes now.
        for (const auto& step : *takeBacks)
            step();
        if (!failure)
            return;

        // Neither half an output nor the promise to answer later can be trusted now.
        logFailure(*failure);
        m_owner.m_state = stateBefore;
        output = Scratch(m_request);
        m_owner.addError(&output.at, QKLErrors, ErrorCode::Internal, *failure);
    }

    /// Whether a handler answered the request while `run`, which has just ended inside `outerRun`, lasted.
    bool wasAnsweredDuring(std::uint64_t run, std::uint64_t outerRun)
    {
        const bool answered = std::erase(m_owner.m_answeredRuns, run) != 0;
        if (outerRun == 0)
            m_owner.m_answeredRuns.clear();  // of runs that had ended when their answer came
        return answered;
    }

    std::optional<QKLRequestErrorData> errorIn(const QKLMessage& output) const
    {
        if (auto written = output.root().get<QKLRequestErrorData>(Tag::Error))
            return written;
        if (m_owner.m_errorText.empty())
            return std::nullopt;
        return QKLRequestErrorData{ErrorCode::Internal, m_owner.m_errorText};
    }

    /// An asynchronous command among several answers under its own id, which leaves the request's id to us.
    bool mustFold() const
    {
        return m_owner.m_state == ANSWER_LATER && m_owner.m_asyncCommand && m_owner.m_multyCommand;
    }

    void fold()
    {
        m_owner.m_state = ANSWER_NOW;
        QKL_LOG(Trace, "[%s] %s: multiple command to async operator\n", QKL_FUNCTION, m_owner.getID());

        Scratch output(m_request);
        if (m_owner.m_firstError)
            m_owner.addError(&output.at, *m_owner.m_firstError);
        else
            addOk(&output.at);
        m_sink.flush();
        m_sink.put(std::move(output.message), m_owner.getID());
    }

    /// Answers a request that failed outside its command handlers, and takes back what they have begun, which would
    /// answer it too.
    void abandon(const std::string& failure)
    {
        for (const auto& step : std::exchange(m_begun, {}))
            step();
        if (std::exchange(m_owner.m_multyCommand, false))
            m_request.setID(m_owner.m_parentTaskID);
        logFailure(failure);
        m_owner.m_state = ANSWER_NOW;
        m_sink.flush();
        putError(ErrorCode::Internal, failure);
    }

    void putError(int code, std::string_view argument = {})
    {
        Scratch output(m_request);
        m_owner.addError(&output.at, QKLErrors, code, argument);
        m_sink.put(std::move(output.message), {});
    }

    void logFailure(const std::string& failure) const
    {
        QKL_LOG(Error, "%s: exception in request %s: %s", m_owner.getID(), m_request.id(), failure);
    }

    QKLOperatorFunctionalPrototype& m_owner;
    QKLMessage& m_request;
    Replies::Debit& m_sink;
    std::vector<std::function<void()>> m_begun;  ///< by the commands that have run, to take back should it fail
};

void QKLOperatorFunctionalPrototype::process(QKLMessage* message)
{
    const QKLMessageHolder request(message);
    const Ref<QKLOperatorPrototype> self(this);  // posting may find the pipe closed, and end this instance

    m_state = ANSWER_NOW;
    m_pendingTimeout = 0;
    m_asyncCommand = false;
    m_reposted = false;
    m_repeatable = true;
    m_environments.clear();

    const bool nested = std::exchange(m_processing, true);
    if (hasFlag(*request, Flag::MultiPart)) {
        Replies::Chunks sink(*request, *this);
        Director(*this, *request, sink).run();
    } else {
        Replies::Solid sink(*request, *this);
        Director(*this, *request, sink).run();
    }
    m_processing = nested;
    m_repeatable = m_reposted = false;
    handleDeferred();
}

QKLMessageHolder QKLOperatorFunctionalPrototype::waitForIncoming(const std::function<bool(const QKLMessage&)>& wanted)
{
    const auto early = std::ranges::find_if(m_deferred, [&](const auto& message) { return wanted(*message); });
    if (early != m_deferred.end()) {
        auto message = std::move(*early);
        m_deferred.erase(early);
        return message;
    }

    auto message = receive();
    for (; message && !wanted(*message); message = receive())
        defer(std::move(message));
    return message;
}

void QKLOperatorFunctionalPrototype::defer(QKLMessageHolder message)
{
    // Outside a request (in `init`, a timer or the handler of a sub-request) no `process` is about to end.
    if (m_deferred.empty() && !m_processing && getEventLoop())
        getEventLoop()->invoke([self = Ref<QKLOperatorFunctionalPrototype>(this)] { self->handleDeferred(); });
    m_deferred.push_back(std::move(message));
}

void QKLOperatorFunctionalPrototype::handleDeferred()
{
    if (m_deferred.empty() || m_processing || m_handlingDeferred)
        return;

    m_handlingDeferred = true;
    while (!m_deferred.empty()) {
        auto message = std::move(m_deferred.front());
        m_deferred.pop_front();
        handleIncoming(message.release(), m_Accesser);
    }
    m_handlingDeferred = false;
}

std::uint64_t QKLOperatorFunctionalPrototype::runFor(const QKLMessage* request) const
{
    return m_callbackRequest && m_callbackRequest->getMessage() == request ? m_run : 0;
}

bool QKLOperatorFunctionalPrototype::answeredDuring(std::uint64_t run)
{
    if (run == 0 || !m_takeBacks)
        return true;
    if (run == m_run && m_reposted)
        return false;
    m_answeredRuns.push_back(run);
    return true;
}

/// By a handler, while the command that runs for it lasts.
bool QKLOperatorFunctionalPrototype::wasAnswered(const QKLMessage& request) const
{
    const auto run = runFor(&request);
    return run != 0 && std::ranges::find(m_answeredRuns, run) != m_answeredRuns.end();
}

void QKLOperatorFunctionalPrototype::onCommandAbandoned(std::function<void()> takeBack)
{
    if (m_takeBacks)
        m_takeBacks->push_back(std::move(takeBack));
}

void QKLOperatorFunctionalPrototype::initMulty(const QKLMessageIterator& body)
{
    m_multyCommand = false;
    m_firstError.reset();
    if (body.getMessage()->getID(m_parentTaskID) != 0)
        return;

    const auto first = body.child(getID());
    m_multyCommand = first && (first->children().count() > 1 || body.children(getID()).count() > 1);
    m_reportMultyStart = m_multyCommand;
    logMulty(__PRETTY_FUNCTION__);
}

void QKLOperatorFunctionalPrototype::finiMulty(QKLMessage* request)
{
    logMulty(__PRETTY_FUNCTION__);
    if (!std::exchange(m_multyCommand, false))
        return;

    request->setID(m_parentTaskID);
    if (m_reportMultyStart || m_reposted)
        return;

    QKLInfo info("Operations are finished");
    info.addToMessage(m_firstError ? " with errors." : " successfully.");
    const auto state = m_firstError ? ProgressState::Failed : ProgressState::Succeeded;
    m_finalReport = true;
    reportProgressInternal(*request, info, 0, state, nullptr, nullptr, m_parentTaskID);
    m_finalReport = false;
}

void QKLOperatorFunctionalPrototype::logMulty(const char* signature) const
{
    QKL_LOG(Debug, "[%s] m_parentTaskID = %s, m_reportMultyStart = %d, m_multyCommand = %d", qualifiedName(signature),
            m_parentTaskID, m_reportMultyStart, m_multyCommand);
}

}  // namespace QKL
