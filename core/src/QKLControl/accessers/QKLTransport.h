#pragma once

#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/accessers/QKLTransportBase.h"

namespace QKL {

/// The transport over a pipe: to an operator thread or a child process, or from there back to the agent.
class QKLTransportPrototype : public QKLTransportBase, public QKLNamedPipePrototype {
public:
    QKLTransportPrototype(const Ref<QKLAccesserPrototype>& accesser, int id);

    int readMessage(QKLMessage*& message) override;
    /// Notes whether it writes to an operator thread, which the refusals need to know for every request.
    void attach(const QKLHandlePtr& read, const QKLHandlePtr& write) override;
    bool send(QKLMessage* message, int direct) override;
    bool sendAside(QKLMessage* message) override;
    /// A peer that does not read is asked nothing more. (An instance on a thread is sent a request only when it is
    /// free.)
    bool refuses(const QKLMessage& message) const override;
    /// True from a queued write until the pipe has written it.
    bool getBusy() const override { return m_busy; }
    void startReading() override;
    void stopReading() override;
    bool isConnected() const override;
    void forceClose() override;
    int close(int code) override;

protected:
    void defaultHandler(QKLMessage* message) override;
    void writeComplete() override;
    /// An idle instance that would have refused a request takes one again, and a pool may be waiting for that.
    void outputRelieved() override;

private:
    bool m_busy = false;
    bool m_toThread = false;  ///< attached to the end of a link between threads
};

}  // namespace QKL
