// A connection is the asking side of a pipe: it posts requests and sorts out their replies.
#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <string>

namespace QKL {

class QKLAsyncConnectionPrototype;

/// Whether nothing more will come for the request that `reply` answers.
bool isFinalReply(const QKLMessage& reply);

/// Hears what becomes of one request. The last call is `replied` with a final reply, or `lost`.
class QKLReplyHandlerPrototype : public virtual QKLRefCounter {
public:
    /// The request is about to leave. `connection` is null when that is a synchronous one.
    virtual void posting(const QKLMessage& request, QKLAsyncConnectionPrototype* connection) = 0;
    virtual void replied(QKLMessageHolder reply) = 0;
    /// No final reply will come. `code` is an errno value, or 0 when the pipe was closed in good order.
    virtual void lost(int code) = 0;
};

/// Whether closing or dropping a connection closes its pipe.
enum class PipeUse { Shared, Owned };

/// One thread only.
class QKLConnectionPrototype : public virtual QKLRefCounter {
public:
    /// Stops waiting for the replies to all requests, or to one. Handlers hear of a `code` other than 0.
    virtual void forgetAll(int code) = 0;
    virtual void forgetMsg(const std::string& id, int code) = 0;
    virtual bool isAsync() const = 0;
    /// Fails the requests that still wait, and all later ones.
    virtual void close() = 0;
    virtual bool isConnected() const = 0;

protected:
    /// With `More`, since a pool takes any other message of an instance for its final answer.
    static void markAsRequest(QKLMessage& message) { addFlags(message, Flag::More | Flag::WantsReply); }
};

}  // namespace QKL
