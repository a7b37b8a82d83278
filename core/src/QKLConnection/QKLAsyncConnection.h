#pragma once

#include "QKLConnection/QKLConnection.h"
#include "QKLConnection/QKLPipe.h"

#include <set>
#include <string>

namespace QKL {

/// Posts requests without waiting; their handlers run when the replies come. It lives for as long as one of its
/// requests waits, so a caller need not keep it.
class QKLAsyncConnectionPrototype : public QKLConnectionPrototype {
public:
    explicit QKLAsyncConnectionPrototype(Ref<QKLPipePrototype> pipe, PipeUse use = PipeUse::Shared);
    ~QKLAsyncConnectionPrototype() override;

    /// Takes the request, and gives it a fresh id when it has none. -1: the connection is closed, and the handler
    /// has heard so.
    virtual int post(QKLMessage* request, const Ref<QKLReplyHandlerPrototype>& handler = nullptr);

    void forgetAll(int code) override;
    void forgetMsg(const std::string& id, int code) override;
    bool isAsync() const override { return true; }
    void close() override;
    bool isConnected() const override;

private:
    class Task;

    const Ref<QKLPipePrototype> m_pipe;
    const PipeUse m_use;
    std::set<std::string> m_awaited;
    bool m_closed = false;
};

}  // namespace QKL
