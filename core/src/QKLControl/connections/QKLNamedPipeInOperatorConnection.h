#pragma once

#include "QKLControl/connections/QKLInOperatorConnection.h"

namespace QKL {

/// The connection of a local client. Its first packet, whatever that is, logs it in without credentials, and it
/// gets no login reply.
class QKLNamedPipeInOperatorConnectionPrototype : public QKLInOperatorConnectionPrototype {
public:
    using QKLInOperatorConnectionPrototype::QKLInOperatorConnectionPrototype;

    std::string getLogFilePrefix() override;

protected:
    std::optional<QKLMessageIterator> fillLoginMsg(QKLMessageIterator* packet, QKLToken& token) override;
};

}  // namespace QKL
