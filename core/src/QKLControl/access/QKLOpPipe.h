#pragma once

#include "QKLConnection/QKLPipe.h"
#include "QKLControl/access/QKLOperatorAsync.h"

#include <map>
#include <string>

namespace QKL {

class QKLExclusivePipePrototype;

/// The pipe inside an asynchronous operator. What is posted to it leaves through the operator's accesser, and the
/// replies that reach the operator are handed to it.
class QKLOpPipePrototype : public QKLPipePrototype {
public:
    explicit QKLOpPipePrototype(Ref<QKLOperatorAsyncPrototype> owner);
    ~QKLOpPipePrototype() override;

    static std::string getClassName() { return QKLAgentConnectionInfo::protocolAgent; }
    static int getDefaultPort() { return 1; }
    std::string getPipeType() const override { return getClassName(); }

    /// The message gets the current token, and the handler will run under it.
    int post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler = nullptr,
             std::string* id = nullptr) override;
    /// Takes the message and sends it at once, as a sub-request that no task waits for; 0.
    virtual int send(QKLMessage* message);
    /// Takes a message that is not a request.
    void handleIncoming(QKLMessage* message);
    /// The operator has ended: forgets all tasks, those of the exclusive pipes too, and refuses new ones.
    virtual void abandon();

protected:
    void defaultHandler(QKLMessage* message) override;
    void notifyWriteReady() override;

    const Ref<QKLOperatorAsyncPrototype> m_owner;

private:
    friend class QKLExclusivePipePrototype;
    using ExclusivePipes = std::map<std::string, Ref<QKLExclusivePipePrototype>, std::less<>>;

    void postAsOwner(QKLMessageHolder request);
    void finishConnecting(const Ref<QKLExclusivePipePrototype>& pipe, const QKLMessage& answer);

    ExclusivePipes m_connected;  ///< by connection id
    ExclusivePipes m_pending;    ///< by the id of the connect request
};

}  // namespace QKL
