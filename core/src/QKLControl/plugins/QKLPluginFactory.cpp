#include "QKLControl/plugins/QKLPluginFactory.h"

#include "QKLControl/plugins/QKLExternOpFactory.h"

namespace QKL {

int QKLPluginFactory::registerClass(const std::string& type, Creator creator)
{
    m_creators[type] = std::move(creator);
    return 0;
}

int QKLPluginFactory::unregisterClass(const std::string& type)
{
    return m_creators.erase(type) != 0 ? 0 : -1;
}

bool QKLPluginFactory::knows(const std::string& type) const
{
    const auto found = m_creators.find(type);
    return found != m_creators.end() && found->second;
}

Ref<QKLOpFactory> QKLPluginFactory::create(const std::string& type, const std::string& name,
                                           const QKLPluginParams& parameters) const
{
    return knows(type) ? m_creators.at(type)(name, parameters) : nullptr;
}

QKLPluginFactory& getPluginFactory()
{
    static QKLPluginFactory types = [] {
        QKLPluginFactory builtIn;
        builtIn.registerClass("extern", QKLExternPluginFactory<QKLAccesserPoolPrototype>::createInstance);
        builtIn.registerClass("extern_single", QKLExternPluginFactory<QKLAccesserSinglePrototype>::createInstance);
        return builtIn;
    }();
    return types;
}

}  // namespace QKL
