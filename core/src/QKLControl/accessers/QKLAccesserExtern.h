#pragma once

#include "QKLControl/accessers/QKLAccesserPool.h"
#include "QKLControl/accessers/QKLAccesserSingle.h"
#include "QKLControl/accessers/QKLExternProgramExecuter.h"

#include "QKLCommon/QKLClock.h"

namespace QKL {

/// A single or a pool accesser whose instances are child processes.
///
/// A child should end when its pipe closes. It is killed 20 seconds after that or after a cancel, and half a second
/// after its request timed out or the accesser was told to end. The loop never waits for it. The one child of a
/// single accesser works for many, so a cancel kills it only when the cancelled request is still running 20 seconds
/// later; that request is then reported cancelled, and the others that it ran are lost.
template <class Base, class Executer = QKLExternProgramExecuter>
class QKLAccesserExternPrototype : public Base {
public:
    using Transport = QKLAccesserPrototype::Transport;

    /// `executer` belongs to the factory. Only a pool uses the limits; note that they are not in its order.
    QKLAccesserExternPrototype(Executer* executer, const Ref<QKLOperatorPrototype>& owner,
                               const Ref<QKLOpFactory>& factory, int normalLimit, int heavyLimit, int urgentLimit);

    int terminate(QKLMessage* cancelMessage, const Transport& transport) override;
    /// A pool cancels what it runs for whoever is gone, and says whether there was any.
    bool handleDisconnected(const QKLMessage& notice) override;
    void disconnect(const Transport& transport) override;
    /// The request counts as lost, and the pool's limits stay as they are.
    void handleTimeout(const Transport& transport) override;

protected:
    Transport opStart() override;
    /// The program could not be run: 416 with the program.
    void answerUnstartable(QKLMessageHolder request) override;
    /// The reason becomes `PluginNotLoaded` when the child has exited with `EXIT_PLUGIN_NOT_LOADED`.
    void disconnectMessages(const Transport& transport, RequestEvent reason) override;
    /// A single child's cancels that meant only the request that it has now answered are no longer watched.
    void handleFinish(QKLMessage* answer, const Transport& transport) override;

private:
    /// A cancel that the child has been given, until it has had its time to act on it or has ended what it means.
    struct CancelWatch {
        Transport transport;
        QKLClock::TimePoint deadline;
        /// The copies in the records of the requests that it means, which ran when it came and still run. A later
        /// request of the same id is not one of them.
        std::vector<const QKLMessage*> requests;
    };

    void watchCancel(const QKLMessage& cancelMessage, const Transport& transport);
    /// Kills the child when a request that was cancelled in time still runs.
    void checkCancels(const Transport& transport);
    void armCancelTimer(const Transport& transport);

    Executer* const m_executer;
    std::vector<CancelWatch> m_cancels;
};

template <>
QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::QKLAccesserExternPrototype(QKLExternProgramExecuter*,
                                                                                 const Ref<QKLOperatorPrototype>&,
                                                                                 const Ref<QKLOpFactory>&, int, int,
                                                                                 int);
template <>
bool QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::handleDisconnected(const QKLMessage&);
template <>
int QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::terminate(QKLMessage*, const Transport&);
template <>
void QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::handleTimeout(const Transport&);
template <>
void QKLAccesserExternPrototype<QKLAccesserSinglePrototype>::handleFinish(QKLMessage*, const Transport&);

extern template class QKLAccesserExternPrototype<QKLAccesserPoolPrototype>;
extern template class QKLAccesserExternPrototype<QKLAccesserSinglePrototype>;

}  // namespace QKL
