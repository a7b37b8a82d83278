// An operator that never returns from its command, and aborts when what it uses is destroyed under it.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <unistd.h>

using namespace QKL;

namespace {

struct InUse {
    ~InUse() { std::abort(); }
};

class Stubborn : public QKLOperatorFunctionalPrototype {
public:
    Stubborn() { m_commands = {{"work", &Stubborn::work}}; }

    void work(QKLMessageIterator*, QKLMessageIterator*)
    {
        static const InUse tool;
        QKL_LOG(Info, "Working for good");
        for (;;)
            pause();
    }
};

const auto factory = makeRef<QKLOperatorFactory<Stubborn>>("stubborn");

}  // namespace

extern "C" int initQKLPlugIn()
{
    return 0;
}
