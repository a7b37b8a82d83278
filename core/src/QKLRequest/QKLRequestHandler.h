#pragma once

#include "QKLConnection/QKLAsyncConnection.h"
#include "QKLRequest/QKLErrorData.h"
#include "QKLRequest/QKLInfo.h"
#include "QKLRequest/QKLRequestContext.h"

#include <optional>
#include <string>

namespace QKL {

/// The first error in a reply: that of an operator, or that of the director which could not reach it.
std::optional<QKLRequestErrorData> findError(const QKLMessage& reply);

/// Hears of one request at a time: `handleStart`, any `handleProgress`, one `handleOk` or `handleError`, and
/// `handleFinish`. Give it to a connection, or call these from work of your own.
class QKLRequestHandlerPrototype : public QKLReplyHandlerPrototype {
public:
    /// Asks for the request to be given up.
    virtual void cancel();

    virtual void handleStart();
    virtual void handleFinish();
    virtual void handleOk();
    virtual void handleError(const QKLRequestErrorData& error);
    virtual void handleProgress(const QKLRequestProgressData& progress);

    // Why there is no answer. Each ends in `handleError`.
    virtual void handleTimeout();
    virtual void handleCancel();
    virtual void handleBroken();
    virtual void handleDisconnect();

    virtual void setContext(const Ref<QKLRequestContextPrototype>& context);
    /// Null when none was set.
    virtual Ref<QKLRequestContextPrototype> getContext() const;

    void posting(const QKLMessage& request, QKLAsyncConnectionPrototype* connection) override;
    void replied(QKLMessageHolder reply) final;
    void lost(int code) final;

protected:
    virtual void doCancel();
    /// Logs the error and makes it the thread's last error data.
    virtual void defaultHandleError(const QKLRequestErrorData& error);
    /// A reply that is neither progress nor final: a part of the answer to a request with `Flag::MultiPart`.
    virtual void handlePart(const QKLMessage& part);
    /// The final reply, once it has come; else null.
    const QKLMessage* getReply() const { return m_reply.get(); }

private:
    Ref<QKLRequestContextPrototype> m_context;
    QKLMessageHolder m_reply;
    std::optional<QKLRequestErrorData> m_firstError;
};

/// The handler of a caller who waits, and looks at the reply afterwards.
class QKLRequestSyncHandlerPrototype : public QKLRequestHandlerPrototype {
public:
    using QKLRequestHandlerPrototype::getReply;
};

/// The handler of a request on an asynchronous connection, through which it can cancel that request.
class QKLRequestHandlerAgentPrototype : public QKLRequestHandlerPrototype {
public:
    /// That of the last request, to post the next one on; null before the first.
    virtual Ref<QKLAsyncConnectionPrototype> getConnection() const;

    void posting(const QKLMessage& request, QKLAsyncConnectionPrototype* connection) override;

protected:
    void doCancel() override;

private:
    Ref<QKLAsyncConnectionPrototype> m_connection;
    std::string m_requestID;
    std::string m_host;
};

}  // namespace QKL
