#pragma once

#include "QKLControl/accessers/QKLAccesserPool.h"
#include "QKLControl/accessers/QKLAccesserSingle.h"
#include "QKLControl/accessers/QKLExternProgramExecuter.h"

namespace QKL {

/// A single or a pool accesser whose instances are child processes.
///
/// A child should end when its pipe closes. It is killed 20 seconds after that or after a cancel, and half a second
/// after its request timed out or the accesser was told to end. The loop never waits for it.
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
    /// The reason becomes `PluginNotLoaded` when the child has exited with `EXIT_PLUGIN_NOT_LOADED`.
    void disconnectMessages(const Transport& transport, RequestEvent reason) override;

private:
    Executer* const m_executer;
};

template <>
QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::QKLAccesserExternPrototype(QKLExternProgramExecuter*,
                                                                                 const Ref<QKLOperatorPrototype>&,
                                                                                 const Ref<QKLOpFactory>&, int, int,
                                                                                 int);
template <>
bool QKLAccesserExternPrototype<QKLAccesserPoolPrototype>::handleDisconnected(const QKLMessage&);

extern template class QKLAccesserExternPrototype<QKLAccesserPoolPrototype>;
extern template class QKLAccesserExternPrototype<QKLAccesserSinglePrototype>;

}  // namespace QKL
