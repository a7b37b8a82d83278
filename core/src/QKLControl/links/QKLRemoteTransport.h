#pragma once

#include "QKLControl/accessers/QKLTransport.h"

namespace QKL {

/// The transport to a link's connection on an operator thread. It takes nothing until the far side has greeted.
class QKLRemoteTransportPrototype : public QKLTransportPrototype {
public:
    using QKLTransportPrototype::QKLTransportPrototype;

    void setConfirmed() override { m_confirmed = true; }
    /// A write that is under way does not count. That thread passes everything on at once, and waiting for it would
    /// let one request through in each pass, while a single client brings in a batch. Only a full pipe does, when the
    /// far side of the link does not read.
    bool getBusy() const override { return !m_confirmed || isCongested(); }
    bool isConnected() const override { return m_confirmed && QKLTransportPrototype::isConnected(); }

private:
    bool m_confirmed = false;
};

}  // namespace QKL
