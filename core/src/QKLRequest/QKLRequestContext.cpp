#include "QKLRequest/QKLRequestContext.h"

#include <mutex>
#include <set>

namespace QKL {

namespace {

struct LivingContexts {
    std::mutex mutex;
    std::set<QKLRequestContextLocalPrototype*> all;
};

/// Never destroyed: an operator thread may outlive `main`.
LivingContexts& living()
{
    static auto* const contexts = new LivingContexts;
    return *contexts;
}

}  // namespace

QKLRequestContextLocalPrototype::QKLRequestContextLocalPrototype(std::string taskID) : m_taskID(std::move(taskID))
{
    const std::lock_guard lock(living().mutex);
    living().all.insert(this);
}

QKLRequestContextLocalPrototype::~QKLRequestContextLocalPrototype()
{
    const std::lock_guard lock(living().mutex);
    living().all.erase(this);
}

void QKLRequestContextLocalPrototype::cancelTask(const std::string& id)
{
    if (id.empty())
        return;

    const std::string commandPrefix = id + "/";
    const std::lock_guard lock(living().mutex);
    for (auto* context : living().all) {
        if (context->m_taskID == id || context->m_taskID.starts_with(commandPrefix))
            context->cancel();
    }
}

}  // namespace QKL
