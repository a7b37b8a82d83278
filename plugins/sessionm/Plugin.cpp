#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLMessage/QKLPackets.h"
#include "SessionManager.h"

#include <limits>

namespace QKL {
namespace {

/// Sees to it that the session manager hears of every client's end, and only after that client's login.
/// Otherwise a session would be left behind.
class SessionAccesser : public QKLAccesserSinglePrototype {
public:
    using QKLAccesserSinglePrototype::QKLAccesserSinglePrototype;

    int reconfigure() override
    {
        const int result = QKLAccesserSinglePrototype::reconfigure();
        setQueueLimit(std::numeric_limits<int>::max());
        return result;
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
