#include "QKLEnvironment/QKLChildEnvPipeFactory.h"

#include "QKLConnection/QKLNamedPipe.h"

namespace QKL {
namespace {

Ref<QKLEventLoopPipePrototype> pipeToSocketOf(const QKLEnv& environment)
{
    if (environment.pipe.empty())
        return nullptr;
    const auto pipe = makeRef<QKLNamedPipePrototype>();
    return pipe->bind({QKLNamedPipePrototype::getClassName(), environment.pipe}) == 0 ? pipe : nullptr;
}

}  // namespace

void QKLChildEnvPipeFactory::registerClass(const std::string& kind, Maker maker)
{
    m_kinds[kind] = std::move(maker);
}

int QKLChildEnvPipeFactory::unregisterClass(const std::string& kind)
{
    // `kind` may be the very key that goes.
    const auto found = m_kinds.find(kind);
    if (found == m_kinds.end())
        return -1;
    m_kinds.erase(found);
    return 0;
}

Ref<QKLEventLoopPipePrototype> QKLChildEnvPipeFactory::create(const QKLEnv& environment) const
{
    for (const auto& [kind, make] : m_kinds) {
        if (auto pipe = make(environment))
            return pipe;
    }
    return nullptr;
}

QKLChildEnvPipeFactory& getChildEnvPipeFactory()
{
    static auto& factory = *[] {
        auto* made = new QKLChildEnvPipeFactory;
        made->registerClass(QKLNamedPipePrototype::getClassName(), pipeToSocketOf);
        return made;
    }();
    return factory;
}

}  // namespace QKL
