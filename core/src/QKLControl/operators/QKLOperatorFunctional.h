#pragma once

#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLOperator.h"
#include "QKLEnvironment/QKLVocabulary.h"
#include "QKLRequest/QKLInfo.h"

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QKL {

/// The subscription that gets the reports on requests which ask for logging.
constexpr const char* LOG_SUBSCRIPTION = "log_subscription";
/// The subscription that gets copies of the compatibility module's replies.
constexpr const char* COMPAT_LOG_SUBSCRIPTION = "compat_log_subscription";

/// The request/response operator. A derived class fills `m_commands` and `m_timeouts` in its constructor; this
/// base turns each request into calls of those handlers, under the request's token, and into replies.
class QKLOperatorFunctionalPrototype : public QKLOperatorPrototype {
public:
    /// One row of the command table. A handler reads its command element and writes its answer.
    struct CommandEntry {
        using Handler = void (QKLOperatorFunctionalPrototype::*)(QKLMessageIterator* request,
                                                                 QKLMessageIterator* reply);

        /// A command that is known but not supported.
        CommandEntry() = default;
        template <class Operator>
        CommandEntry(void (Operator::*handler)(QKLMessageIterator*, QKLMessageIterator*), const char* space = nullptr)
            : handler(static_cast<Handler>(handler)), replyNamespace(space)
        {
        }

        Handler handler = nullptr;
        const char* replyNamespace = nullptr;  ///< instead of the operator's
    };

    QKLOperatorFunctionalPrototype();
    ~QKLOperatorFunctionalPrototype() override;

    void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& accesser) override;
    int reconfigure() override;

    virtual void reportProgress(QKLMessageIterator* request, const QKLInfo& info, int percent, ProgressState state,
                                const char* command = nullptr, const QKLEIDList* environments = nullptr);
    /// Asks for that many seconds. -1: the request was handed back to run again with them, so return at once.
    virtual int reportTimeout(QKLMessageIterator* request, int timeout);
    /// Takes one incoming message and runs it. What a handler throws is answered as an internal error.
    virtual void process(QKLMessage* message);
    /// A client, or one instance of it, is gone.
    virtual void disconnectClient(const std::string& source, const std::string& index);
    virtual void cancel(const std::string& id, const std::string& origin);
    virtual void startCallback(QKLMessageIterator* request);
    virtual void stopCallback();
    virtual int preProcess(QKLMessageIterator* body, QKLMessageIterator* reply);
    virtual int postProcess(QKLMessageIterator* body, QKLMessageIterator* reply);
    virtual void reportStart(QKLMessageIterator* request);
    virtual void reportStart(QKLMessageIterator* request, const QKLInfo& info, const QKLInfo& taskInfo);
    virtual void reportStart(QKLMessageIterator* request, const std::string& detail, const std::string& text);
    virtual void reportFinish(QKLMessageIterator* request);
    virtual void makeProgressInfo(QKLInfo& info);

    /// Blocks until a message arrives that is `wanted`; nothing when none can. The others go to `handleIncoming`
    /// once the running command has returned. Only for an instance on a thread of its own.
    QKLMessageHolder waitForIncoming(const std::function<bool(const QKLMessage&)>& wanted);

    /// Reports progress of the command that is running.
    int callback(const char* text);
    /// Runs `takeBack` should the running command be abandoned, to take back what it has begun and would answer its
    /// request by, such as a sub-request whose handler replies: when the command throws, its request is answered with
    /// that failure at once, and when it hands its request back to run again, by that run. What it begins after it
    /// has handed its request back is taken back once it returns, so that it may still wait for that. Outside a
    /// command it does nothing.
    void onCommandAbandoned(std::function<void()> takeBack);
    /// Which run of a command is under way for `request`, or 0. A handler that answers the request while that run
    /// lasts, such as one whose sub-request could not even be posted, says so with `answeredDuring`: its answer then
    /// stands, and the command answers later whatever it writes or throws, which would otherwise answer again.
    /// It answers false when the run has handed its request back: the answer is not to be posted then, since it
    /// comes when the request runs again.
    std::uint64_t runFor(const QKLMessage* request) const;
    bool answeredDuring(std::uint64_t run);
    /// Answers a vocabulary request from `vocabulary`, or with null from the agent's.
    void getVoc(QKLMessageIterator* request, QKLMessageIterator* reply, const Ref<QKLVocPrototype>& vocabulary);

    // Each adds one element below the cursor, which stays where it is. A code that `table` lacks takes its text
    // from `QKLErrors`.
    static int addOk(QKLMessageIterator* at);
    static void addProgress(QKLMessageIterator* at, const QKLInfo& info, int percent, ProgressState state,
                            const char* name = nullptr, const QKLEIDList* environments = nullptr);
    static int vaddError(std::string& text, QKLMessageIterator* at, const QKLErrorMap& table, int code,
                         QKLFormatArgs arguments);
    template <class... Args>
    static int saddError(QKLMessageIterator* at, const QKLErrorMap& table, int code, const Args&... arguments)
    {
        std::string text;
        return vaddError(text, at, table, code, std::array<QKLFormatArg, sizeof...(Args)>{QKLFormatArg(arguments)...});
    }

    // These also mark the running command as failed.
    template <class... Args>
    int addError(QKLMessageIterator* at, const QKLErrorMap& table, int code, const Args&... arguments)
    {
        return vaddError(m_errorText, at, table, code,
                         std::array<QKLFormatArg, sizeof...(Args)>{QKLFormatArg(arguments)...});
    }
    int addError(QKLMessageIterator* at, const QKLRequestErrorData& error);

protected:
    static constexpr int ANSWER_NOW = 0;
    static constexpr int ANSWER_LATER = 1;

    /// Any state but `ANSWER_NOW` skips the request's further commands; only `ANSWER_LATER` holds the reply back.
    int getState() const;
    void setState(int state);
    /// The running command posts its own reply later.
    void asyncCommand();
    /// The seconds allowed for `name`, which must be in `m_timeouts`.
    int getTimeoutS(const char* name) const;
    int reportTimeoutS(QKLMessageIterator* request, const char* name);

    void memLeakReport(QKLMessageIterator* request, QKLMessageIterator* reply);
    void memLeakGetOrd(QKLMessageIterator* request, QKLMessageIterator* reply);

    std::map<std::string, CommandEntry, std::less<>> m_commands;
    std::map<std::string, int, std::less<>> m_timeouts;  ///< the configuration may override these
    QKLEIDList m_environments;                           ///< those that the running command is about

private:
    class Director;
    class System;

    bool apply(const QKLMessage* configuration);
    void initMulty(const QKLMessageIterator& body);
    void finiMulty(QKLMessage* request);
    void logMulty(const char* signature) const;
    void defer(QKLMessageHolder message);
    void handleDeferred();
    bool wasAnswered(const QKLMessage& request) const;

    bool needsReposting(const QKLMessage& request, int timeout) const;
    void repost(const QKLMessage& request, int timeout);
    void announceTimeout(const QKLMessage& request, int timeout);
    void reportStarted(QKLMessageIterator* request, QKLInfo task);
    void reportMultyProgress(const QKLMessage& request, const char* command);
    void reportProgressInternal(const QKLMessage& request, const QKLInfo& info, int percent, ProgressState state,
                                const char* command, const QKLEIDList* environments, std::string_view taskID);

    // The request that is being processed.
    int m_state = ANSWER_NOW;
    int m_pendingTimeout = 0;     ///< the last one announced
    bool m_asyncCommand = false;  ///< a command will post a reply of its own
    bool m_repeatable = false;    ///< none of its commands has run to its end
    bool m_reposted = false;
    std::optional<std::vector<std::function<void()>>> m_takeBacks;  ///< of the command that runs

    // Its several commands, which make one task and run under ids of their own.
    bool m_multyCommand = false;
    bool m_reportMultyStart = false;  ///< the start of the task is yet to be reported
    bool m_reportCommandID = false;   ///< and so is the id of the running command
    std::string m_parentTaskID;
    std::optional<QKLRequestErrorData> m_firstError;

    // The running command.
    QKLMessageIterator* m_callbackRequest = nullptr;
    std::uint64_t m_runs = 0;                   ///< of commands, ever
    std::uint64_t m_run = 0;                    ///< the innermost that is under way
    std::vector<std::uint64_t> m_answeredRuns;  ///< those under way whose request has been answered meanwhile
    std::string m_commandName;
    QKLInfo m_taskInfo;
    std::string m_errorText;
    bool m_finalReport = false;  ///< between the reports of its start and its finish
    bool m_logged = false;

    bool m_reconfigured = false;  ///< this class's `reconfigure` has read the operator's section
    bool m_processing = false;
    bool m_handlingDeferred = false;
    std::list<QKLMessageHolder> m_deferred;  ///< read by `waitForIncoming`, but not wanted
};

/// The reply to `request` that holds one error of `QKLErrors` directly under its `data`.
template <class... Args>
QKLMessageHolder makeErrorReply(const QKLMessage& request, std::string_view sender, int code, const Args&... arguments)
{
    QKLMessageHolder reply(request.genReply(sender));
    auto body = reply->body();
    QKLOperatorFunctionalPrototype::saddError(&body, QKLErrors, code, arguments...);
    return reply;
}

}  // namespace QKL
