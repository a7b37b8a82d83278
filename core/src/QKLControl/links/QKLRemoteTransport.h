#pragma once

#include "QKLControl/accessers/QKLTransport.h"

namespace QKL {

/// The transport to a link's connection on an operator thread. It takes nothing until the far side has greeted.
class QKLRemoteTransportPrototype : public QKLTransportPrototype {
public:
    using QKLTransportPrototype::QKLTransportPrototype;

    void setConfirmed() override { m_confirmed = true; }
    bool getBusy() const override { return !m_confirmed || QKLTransportPrototype::getBusy(); }
    bool isConnected() const override { return m_confirmed && QKLTransportPrototype::isConnected(); }

private:
    bool m_confirmed = false;
};

}  // namespace QKL
