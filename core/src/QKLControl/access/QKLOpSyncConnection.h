#pragma once

#include "QKLConnection/QKLSyncConnection.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <string>

namespace QKL {

/// Posts through an operator and reads the replies from its accesser, so it blocks that operator's thread. Whatever
/// else arrives meanwhile reaches the operator after the running command.
class QKLOpSyncConnectionPrototype : public QKLSyncConnectionPrototype {
public:
    /// A request without a `dst` goes to `host`, unless that is empty.
    QKLOpSyncConnectionPrototype(std::string host, Ref<QKLOperatorFunctionalPrototype> caller);

    /// While on, as it is at first, requests ask for no progress.
    void muteProgress(bool mute) { m_muteProgress = mute; }

    // Events go to the operator itself.
    int subscribe(const std::string&) override { return 0; }
    int unsubscribe(const std::string&) override { return 0; }

protected:
    int send(QKLMessage* request, std::string& id) override;
    int waitData() override;

private:
    const Ref<QKLOperatorFunctionalPrototype> m_operator;
    const std::string m_host;
    bool m_muteProgress = true;
};

}  // namespace QKL
