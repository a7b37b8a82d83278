// The handlers that make the outcome of a sub-request the answer to the request that led to it. The context of
// each is cancelled when a pool cancels that request.
#pragma once

#include "QKLControl/access/QKLOperatorAsync.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <map>

namespace QKL {

/// From the error code of a sub-request to the one to answer with; other codes stay as they are.
using QKLErrorCodeMap = std::map<int, int>;

/// Posts the reply itself, for a command that has called `asyncCommand`.
class QKLOpRequestHandlerPrototype : public QKLRequestHandlerAgentPrototype {
public:
    /// Keeps a copy of `request`. `codes` must outlive the handler.
    QKLOpRequestHandlerPrototype(Ref<QKLOperatorAsyncPrototype> owner, const QKLMessage* request,
                                 const QKLErrorCodeMap* codes = nullptr);

    void handleOk() override;
    /// Answers with the sub-request's own text.
    void handleError(const QKLRequestErrorData& error) override;
    void handleProgress(const QKLRequestProgressData& progress) override;

protected:
    /// Writes the result, for which see `getReply`. The base writes a plain ok.
    virtual void addOkOutput(QKLMessageIterator* output);

    const Ref<QKLOperatorAsyncPrototype> m_operator;
    const QKLMessageHolder m_request;

private:
    /// Tells the command that made this handler if it is still running, and posts the answer unless that command
    /// has handed its request back to run again.
    void answer(QKLMessageHolder reply);

    const QKLErrorCodeMap* const m_codes;
    const std::uint64_t m_run;  ///< of the command that made it
};

/// Writes into the output of the command that waits, and so is of no use after that command.
class QKLOpRequestSyncHandlerPrototype : public QKLRequestSyncHandlerPrototype {
public:
    using ErrorEvent = QKLDelegate2FreeThreaded<int, QKLMessageIterator*, const QKLRequestErrorData&>;

    /// `input` and `output` are the command's two cursors.
    QKLOpRequestSyncHandlerPrototype(QKLMessageIterator* input, QKLMessageIterator* output,
                                     Ref<QKLOperatorFunctionalPrototype> owner, const QKLErrorMap& errorTexts,
                                     const QKLErrorCodeMap* codes = nullptr);

    /// From now on, only `event` writes errors.
    void setErrorEvent(ErrorEvent event) { m_errorEvent = std::move(event); }

    /// Writes what the message writer of a local context does, else a plain ok.
    void handleOk() override;
    /// Writes the table's text for the code, with the sub-request's text as its argument.
    void handleError(const QKLRequestErrorData& error) override;
    void handleProgress(const QKLRequestProgressData& progress) override;

private:
    QKLMessageIterator* const m_input;
    QKLMessageIterator* const m_output;
    const Ref<QKLOperatorFunctionalPrototype> m_operator;
    const QKLErrorMap& m_errorTexts;
    const QKLErrorCodeMap* const m_codes;
    ErrorEvent m_errorEvent;
};

}  // namespace QKL
