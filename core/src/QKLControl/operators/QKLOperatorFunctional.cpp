// The functional operator's state, configuration and reply elements. How it runs a request is in
// QKLOperatorRequests.cpp, what it reports meanwhile in QKLOperatorReports.cpp.
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLSecurity/QKLAccessChecker.h"

namespace QKL {

QKLOperatorFunctionalPrototype::QKLOperatorFunctionalPrototype() = default;

QKLOperatorFunctionalPrototype::~QKLOperatorFunctionalPrototype() = default;

void QKLOperatorFunctionalPrototype::handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>&)
{
    process(message);
}

int QKLOperatorFunctionalPrototype::reconfigure()
{
    if (!m_configuration)
        return -1;
    updateEID(false);
    QKLAccessChecker::getClientContext().reconfigure(*m_configuration);

    const auto section = configurationSection(m_configuration.get(), getID());
    if (!section)
        return 0;
    // Only names already in `m_timeouts` count. A setting with another name is passed over, and
    // one without a readable number leaves the value as it is: a timeout of 600 stays 600.
    if (const auto timeouts = section->child("timeouts")) {
        for (const auto setting : timeouts->children()) {
            if (const auto known = m_timeouts.find(setting.name()); known != m_timeouts.end())
                known->second = setting.intValue().value_or(known->second);
        }
    }
    // Not reached without a section for this operator, in which case `apply` calls this method
    // once more.
    m_reconfigured = true;
    return 0;
}

bool QKLOperatorFunctionalPrototype::apply(const QKLMessage* configuration)
{
    // Copied before `setConfiguration` brings in the new one, so that a refusal by `reconfigure`
    // can be undone; null when there was none yet.
    const QKLMessageHolder previous(m_configuration ? m_configuration->clone() : nullptr);
    m_reconfigured = false;
    setConfiguration(configuration);

    if (const int result = reconfigure(); result != 0) {
        QKL_LOG(Error, "[%s] New configuration rejected by %s with error code %d", QKL_FUNCTION, getID(), result);
        setConfiguration(previous.get());
        reconfigure();
        return false;
    }
    // A derived class need not call its base, yet the timeouts and the rights must follow the configuration.
    if (!m_reconfigured)
        QKLOperatorFunctionalPrototype::reconfigure();
    return true;
}

void QKLOperatorFunctionalPrototype::disconnectClient(const std::string&, const std::string&) {}

void QKLOperatorFunctionalPrototype::cancel(const std::string& id, const std::string& origin)
{
    QKL_LOG(Info, "[%s] %s: Cancel %s from %s\n", QKL_FUNCTION, getID(), id, origin);
}

void QKLOperatorFunctionalPrototype::startCallback(QKLMessageIterator* request)
{
    // The cursor is a local of `Director::callHandler`, so this pointer holds only until
    // `stopCallback`, which is called even when the handler throws. `callback` and `runFor` depend
    // on it.
    m_callbackRequest = request;
}

void QKLOperatorFunctionalPrototype::stopCallback()
{
    m_callbackRequest = nullptr;
}

// `Director::dispatch` calls this hook and `postProcess` with a null reply and ignores what they
// return. The cursor is a copy, so moving it does not disturb the commands.
int QKLOperatorFunctionalPrototype::preProcess(QKLMessageIterator*, QKLMessageIterator*)
{
    return 0;
}

int QKLOperatorFunctionalPrototype::postProcess(QKLMessageIterator*, QKLMessageIterator*)
{
    return 0;
}

int QKLOperatorFunctionalPrototype::getState() const
{
    return m_state;
}

void QKLOperatorFunctionalPrototype::setState(int state)
{
    m_state = state;
}

void QKLOperatorFunctionalPrototype::asyncCommand()
{
    // The state alone would skip the request's remaining commands. With the flag set too,
    // `mustFold` lets a request of several commands run on, and `fold` then sets the state back
    // and writes the closing answer.
    m_state = ANSWER_LATER;
    m_asyncCommand = true;
}

int QKLOperatorFunctionalPrototype::getTimeoutS(const char* name) const
{
    const auto found = m_timeouts.find(name);
    QKL_ASSERT(found != m_timeouts.end());
    return found->second;
}

int QKLOperatorFunctionalPrototype::reportTimeoutS(QKLMessageIterator* request, const char* name)
{
    return reportTimeout(request, getTimeoutS(name));
}

void QKLOperatorFunctionalPrototype::memLeakReport(QKLMessageIterator*, QKLMessageIterator*) {}

void QKLOperatorFunctionalPrototype::memLeakGetOrd(QKLMessageIterator*, QKLMessageIterator*) {}

int QKLOperatorFunctionalPrototype::addOk(QKLMessageIterator* at)
{
    return at->in(Namespace::Reply).newEmptyChild(Tag::Ok);
}

namespace {

int writeError(QKLMessageIterator& at, const QKLRequestErrorData& error)
{
    // `runCommand` may have given the cursor a reply namespace; it is reset for the error and
    // stays so afterwards.
    at.setNSID(Namespace::None);
    return at.in(Namespace::Reply).append(Tag::Error).put(error);
}

}  // namespace

// `text` decides whether the command counts as failed: `addError` passes `m_errorText`, which
// `reportFinish` tests for being empty, while `saddError` passes a local that is dropped.
int QKLOperatorFunctionalPrototype::vaddError(std::string& text, QKLMessageIterator* at, const QKLErrorMap& table,
                                              int code, QKLFormatArgs arguments)
{
    QKLRequestErrorData error{code, {}};
    vformatError(table.contains(code) ? table : QKLErrors, code, &error.text, arguments);
    text = error.text;
    return writeError(*at, error);
}

int QKLOperatorFunctionalPrototype::addError(QKLMessageIterator* at, const QKLRequestErrorData& error)
{
    m_errorText = error.text;
    return writeError(*at, error);
}

}  // namespace QKL
