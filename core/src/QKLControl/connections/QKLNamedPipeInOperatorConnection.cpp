#include "QKLControl/connections/QKLNamedPipeInOperatorConnection.h"

namespace QKL {

std::string QKLNamedPipeInOperatorConnectionPrototype::getLogFilePrefix()
{
    return "[in] named pipe";
}

std::optional<QKLMessageIterator> QKLNamedPipeInOperatorConnectionPrototype::fillLoginMsg(QKLMessageIterator*,
                                                                                          QKLToken& token)
{
    token = QKLToken::getAgentToken().withGroup(QKLSID::createWellKnownSID(WellKnown::LocalClient));
    return createLoginMsg().append(Tag::Login);
}

}  // namespace QKL
