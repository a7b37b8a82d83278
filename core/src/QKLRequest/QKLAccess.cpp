#include "QKLRequest/QKLAccess.h"

#include "QKLEnvironment/QKLConfiguration.h"

namespace QKL {

Ref<QKLAccessPrototype> QKLAccessPrototype::getAccess()
{
    return this;
}

QKLEID QKLAccessPrototype::getRootEID() const
{
    return QKLConfiguration::getLocalEID();
}

Ref<QKLEnvCache> QKLAccessPrototype::getEnvCache() const
{
    return envCache();
}

Ref<QKLVocMap> QKLAccessPrototype::getVocabulary(const QKLEID&) const
{
    return vocCacheLocal()->getVocabulary();
}

Ref<QKLVocMap> QKLAccessPrototype::getVocabulary(const QKLEID&, const std::string& name) const
{
    return vocCacheLocal()->getVocabulary(name);
}

}  // namespace QKL
