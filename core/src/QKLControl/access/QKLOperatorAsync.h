#pragma once

#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLRequest/QKLAccess.h"

namespace QKL {

class QKLOpAccessAgentPrototype;
class QKLOpPipePrototype;

/// An operator whose commands ask other operators, and answer when those have answered:
///
///     void relay(QKLMessageIterator* request, QKLMessageIterator*)
///     {
///         auto question = makeRequest(getID(), "sample");
///         question->body().append("sample/echo");
///         getLocalAccess()->getAsyncConnection()->post(
///             question.release(), makeRef<QKLOpRequestHandlerPrototype>(this, request->getMessage()));
///         asyncCommand();
///     }
///
/// A sub-request, and later its handler, run under the token that is current when it is posted.
class QKLOperatorAsyncPrototype : public QKLOperatorFunctionalPrototype {
public:
    QKLOperatorAsyncPrototype();
    ~QKLOperatorAsyncPrototype() override;

    /// Makes the pipe, so a derived class's `init` must call it.
    void init() override;
    void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& accesser) override;
    /// Also forgets the sub-requests that still wait; their handlers hear nothing.
    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override;

    Ref<QKLAccessPrototype> getLocalAccess();
    /// Null before `init` and after `disconnect`.
    const Ref<QKLOpPipePrototype>& getPipe() const { return m_pipe; }

private:
    void dropPipe();

    Ref<QKLOpPipePrototype> m_pipe;
    Ref<QKLOpAccessAgentPrototype> m_localAccess;
    bool m_disconnected = false;
};

}  // namespace QKL
