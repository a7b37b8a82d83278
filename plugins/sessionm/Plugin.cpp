#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLMessage/QKLPackets.h"
#include "SessionManager.h"

#include <limits>

namespace QKL {
namespace {

bool comesFromTheAgent(const QKLMessage& message)
{
    // Any client may broadcast its end, but only the director's notices, which have no token, are true.
    if (message.root().contains("data/system/broadcast"))
        return !message.root().contains(Tag::SecurityToken);

    const auto token = effectiveToken(message).value_or(QKLToken());
    return token == QKLToken::getAgentToken() || containsWellKnownSID(token.getGroups(), WellKnown::Connection);
}

/// Sees to it that the session manager hears of every client's end, and only after that client's login.
/// Otherwise a session would be left behind. So its queue has no limit, and what users send must stay out of it:
/// every login waits there, and every session ends with the one instance.
class SessionAccesser : public QKLAccesserSinglePrototype {
public:
    using QKLAccesserSinglePrototype::QKLAccesserSinglePrototype;

    int reconfigure() override
    {
        const int result = QKLAccesserSinglePrototype::reconfigure();
        setQueueLimit(std::numeric_limits<int>::max());
        return result;
    }

    bool send(QKLMessage* message, int write = Write::Default) override
    {
        QKLMessageHolder held(message);
        if (comesFromTheAgent(*message))
            return QKLAccesserSinglePrototype::send(held.release(), write);
        if (hasFlag(*message, Flag::WantsReply))
            m_operator->handleIncoming(makeErrorReply(*message, getID(), ErrorCode::Unauthorized).release(), this);
        return true;
    }

    bool handleDisconnected(const QKLMessage& notice) override
    {
        auto copy = copyOf(notice);
        copy->setPriority(Priority::Session);
        return send(copy.release());
    }
};

class SessionFactory : public QKLOperatorFactory<SessionManager> {
public:
    SessionFactory() : QKLOperatorFactory("sessionm", static_cast<int>(Namespace::SessionManager)) {}

    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>& owner) override
    {
        return makeRef<SessionAccesser>(owner, Ref<QKLOpFactory>(this));
    }
};

const auto factory = makeRef<SessionFactory>();

}  // namespace
}  // namespace QKL

extern "C" int initQKLPlugIn()
{
    return 0;
}
