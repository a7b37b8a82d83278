#pragma once

#include "QKLControl/access/QKLOpPipe.h"
#include "QKLSecurity/QKLToken.h"

#include <string>

namespace QKL {

/// An operator's private channel to an agent. The director opens a link and names it; messages are addressed to
/// that name, with their own targets tucked into `dst`, and travel through the operator's pipe. That pipe holds
/// this one until it is closed.
class QKLExclusivePipePrototype : public QKLOpPipePrototype {
public:
    /// Asks for the link, under the current token. What is posted waits until the director has answered.
    QKLExclusivePipePrototype(const Ref<QKLOperatorAsyncPrototype>& owner, const QKLConnectionInfo& peer);

    /// The director has opened the link.
    virtual void setConnected(const std::string& connectionID);
    /// Also while the link is being made.
    bool isConnected() const override { return m_state != State::Closed; }
    /// Whether the message is the answer to the connect request, a reply to a task, or came over the link.
    bool awaits(const QKLMessage& message) const;

    int send(QKLMessage* message) override;
    /// Takes a message that `awaits` was true for.
    void handleIncoming(QKLMessage* message);
    /// Reads from the operator's accesser; what is meant for others waits until the operator is free.
    int waitData() override;
    int close(int code) override;
    void forceClose() override;
    void abandon() override;

protected:
    void defaultHandler(QKLMessage* message) override;
    void notifyWriteReady() override;

private:
    enum class State { Closed = -1, Connecting = 0, Connected = 1 };

    QKLMessageHolder systemRequest(const std::string& id) const;
    void processOnClose();
    void releaseLink();

    const Ref<QKLOpPipePrototype> m_carrier;
    const QKLToken m_opener;  ///< the director lets nobody else use or close the link
    std::string m_id;         ///< that of the connect request, then the connection id
    State m_state = State::Connecting;
};

}  // namespace QKL
