#include "QKLControl/accessers/QKLStartOperator.h"

#include "QKLControl/accessers/QKLOperatorThread.h"

#include <algorithm>

namespace QKL {

int startOperator(const char* name, const QKLHandlePtr& in, const QKLHandlePtr& out, const QKLMessage* configuration)
{
    const auto& factories = QKLOpFactory::getOperatorsList();
    const auto factory = std::ranges::find(factories, std::string_view(name), &QKLOpFactory::getID);
    if (factory == factories.end())
        return -1;

    QKLBinaryIterator::Policy = 1;
    Ref<QKLOperatorPrototype> instance;
    if (!survive(name, [&] { instance = makeInstance(**factory); }))
        return -1;

    const bool served = runInstance(instance, in, out, [&] {
        if (!configuration)
            return;
        instance->setConfiguration(configuration);
        instance->reconfigure();
    });
    return served ? 0 : -1;
}

}  // namespace QKL
