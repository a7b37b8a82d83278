#include "QKLControl/access/QKLOpRequestHandler.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {

namespace {

int translate(int code, const QKLErrorCodeMap* codes)
{
    return codes && codes->contains(code) ? codes->at(code) : code;
}

Ref<QKLRequestContextPrototype> contextFor(const QKLMessage& request)
{
    return makeRef<QKLRequestContextLocalPrototype>(std::string(request.id()));
}

}  // namespace

QKLOpRequestHandlerPrototype::QKLOpRequestHandlerPrototype(Ref<QKLOperatorAsyncPrototype> owner,
                                                           const QKLMessage* request, const QKLErrorCodeMap* codes)
    : m_operator(std::move(owner)),
      m_request(request ? request->clone() : nullptr),
      m_codes(codes),
      m_run(m_operator ? m_operator->runFor(request) : 0)
{
    QKL_ASSERT(m_operator && m_request);
    QKLRequestHandlerPrototype::setContext(contextFor(*m_request));
}

void QKLOpRequestHandlerPrototype::handleOk()
{
    auto reply = makeReply(*m_request, m_operator->getID());
    auto output = reply->body();
    m_operator->applyNamespace(output);
    output.newChild(m_operator->getID());
    addOkOutput(&output);
    answer(std::move(reply));
}

void QKLOpRequestHandlerPrototype::handleError(const QKLRequestErrorData& error)
{
    auto reply = makeReply(*m_request, m_operator->getID());
    auto output = reply->body().append(m_operator->getID());
    m_operator->applyNamespace(output);
    output.put(QKLRequestErrorData{translate(error.code, m_codes), error.text}, Tag::Error);
    answer(std::move(reply));
}

void QKLOpRequestHandlerPrototype::handleProgress(const QKLRequestProgressData& progress)
{
    auto request = m_request->root();
    m_operator->reportProgress(&request, progress.info, progress.percent, ProgressState::InProgress);
}

void QKLOpRequestHandlerPrototype::answer(QKLMessageHolder reply)
{
    if (m_operator->answeredDuring(m_run))
        m_operator->post(reply.release());
}

void QKLOpRequestHandlerPrototype::addOkOutput(QKLMessageIterator* output)
{
    QKLOperatorFunctionalPrototype::addOk(output);
}

QKLOpRequestSyncHandlerPrototype::QKLOpRequestSyncHandlerPrototype(QKLMessageIterator* input,
                                                                   QKLMessageIterator* output,
                                                                   Ref<QKLOperatorFunctionalPrototype> owner,
                                                                   const QKLErrorMap& errorTexts,
                                                                   const QKLErrorCodeMap* codes)
    : m_input(input), m_output(output), m_operator(std::move(owner)), m_errorTexts(errorTexts), m_codes(codes)
{
    QKL_ASSERT(m_input && m_output && m_operator);
    QKLRequestHandlerPrototype::setContext(contextFor(*m_input->getMessage()));
}

void QKLOpRequestSyncHandlerPrototype::handleOk()
{
    const auto context = boost::dynamic_pointer_cast<QKLRequestContextLocalPrototype>(getContext());
    if (context && context->getMsgWriter())
        context->getMsgWriter()(m_output);
    else
        QKLOperatorFunctionalPrototype::addOk(m_output);
}

void QKLOpRequestSyncHandlerPrototype::handleError(const QKLRequestErrorData& error)
{
    if (m_errorEvent)
        m_errorEvent(m_output, error);
    else
        m_operator->addError(m_output, m_errorTexts, translate(error.code, m_codes), error.text);
}

void QKLOpRequestSyncHandlerPrototype::handleProgress(const QKLRequestProgressData& progress)
{
    m_operator->reportProgress(m_input, progress.info, progress.percent, ProgressState::InProgress);
}

}  // namespace QKL
