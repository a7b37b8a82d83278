#include "QKLRequest/QKLRequestHandler.h"

#include "QKLCommon/QKLLog.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>

namespace QKL {

namespace {

/// The codes with which a director reports the same failures. The control library registers their texts.
enum class Failure { Internal = 1, Timeout = 307, Cancelled = 311, LinkClosed = 312 };

QKLRequestErrorData errorOf(Failure failure, std::string_view detail = {})
{
    const int code = static_cast<int>(failure);
    return {code, formatErrorWithCode({}, code, detail)};
}

std::optional<QKLRequestErrorData> errorBelow(const QKLMessageIterator& parent)
{
    if (!parent.contains(Tag::Error))
        return std::nullopt;
    if (auto error = parent.get<QKLRequestErrorData>(Tag::Error))
        return error;
    return errorOf(Failure::Internal, "unreadable error");
}

}  // namespace

std::optional<QKLRequestErrorData> findError(const QKLMessage& reply)
{
    auto error = errorBelow(reply.root());
    const auto body = reply.root().child(Tag::Data);
    if (error || !body)
        return error;

    for (const auto output : body->children()) {
        if ((error = errorBelow(output)))
            return error;
    }
    return errorBelow(*body);
}

void QKLRequestHandlerPrototype::cancel()
{
    if (const auto context = getContext())
        context->cancel();
    doCancel();
}

void QKLRequestHandlerPrototype::handleStart() {}

void QKLRequestHandlerPrototype::handleFinish() {}

void QKLRequestHandlerPrototype::handleOk() {}

void QKLRequestHandlerPrototype::handleError(const QKLRequestErrorData& error)
{
    defaultHandleError(error);
}

void QKLRequestHandlerPrototype::handleProgress(const QKLRequestProgressData&) {}

void QKLRequestHandlerPrototype::handlePart(const QKLMessage&) {}

void QKLRequestHandlerPrototype::handleTimeout()
{
    handleError(errorOf(Failure::Timeout));
}

void QKLRequestHandlerPrototype::handleCancel()
{
    handleError(errorOf(Failure::Cancelled));
}

void QKLRequestHandlerPrototype::handleBroken()
{
    handleError(errorOf(Failure::LinkClosed));
}

void QKLRequestHandlerPrototype::handleDisconnect()
{
    handleError(errorOf(Failure::LinkClosed));
}

void QKLRequestHandlerPrototype::doCancel() {}

void QKLRequestHandlerPrototype::defaultHandleError(const QKLRequestErrorData& error)
{
    QKL_LOG(Warning, "Request failed with error %d: %s", error.code, error.text);
    setLastErrorData(error);
}

void QKLRequestHandlerPrototype::setContext(const Ref<QKLRequestContextPrototype>& context)
{
    m_context = context;
}

Ref<QKLRequestContextPrototype> QKLRequestHandlerPrototype::getContext() const
{
    return m_context;
}

void QKLRequestHandlerPrototype::posting(const QKLMessage&, QKLAsyncConnectionPrototype*)
{
    handleStart();
}

void QKLRequestHandlerPrototype::replied(QKLMessageHolder reply)
{
    if (const auto progress = reply->root().get<QKLRequestProgressData>("data/progress"))
        return handleProgress(*progress);

    if (!m_firstError)
        m_firstError = findError(*reply);
    if (!isFinalReply(*reply))
        return handlePart(*reply);

    m_reply = std::move(reply);
    if (const auto error = std::exchange(m_firstError, std::nullopt))
        handleError(*error);
    else
        handleOk();
    handleFinish();
}

void QKLRequestHandlerPrototype::lost(int code)
{
    m_reply.reset();
    m_firstError.reset();
    if (code == 0)
        handleDisconnect();
    else if (code == ETIMEDOUT)
        handleTimeout();
    else if (code == ECANCELED)
        handleCancel();
    else
        handleBroken();
    handleFinish();
}

Ref<QKLAsyncConnectionPrototype> QKLRequestHandlerAgentPrototype::getConnection() const
{
    return m_connection;
}

void QKLRequestHandlerAgentPrototype::posting(const QKLMessage& request, QKLAsyncConnectionPrototype* connection)
{
    m_connection = connection;
    m_requestID = request.id();
    m_host = request.root().value("dst/host").value_or("");
    QKLRequestHandlerPrototype::posting(request, connection);
}

void QKLRequestHandlerAgentPrototype::doCancel()
{
    const auto connection = getConnection();
    if (!connection)
        return;

    auto cancel = makeRequest({}, {}, Priority::Reply);
    if (!m_host.empty())
        cancel->root().setString(m_host, "dst/host");
    addSystemCommand(*cancel, Tag::Cancel).append(Tag::MessageID, m_requestID);
    connection->post(cancel.release());

    // A request that is cancelled while it waits in a queue is never answered.
    connection->forgetMsg(m_requestID, ECANCELED);
}

}  // namespace QKL
