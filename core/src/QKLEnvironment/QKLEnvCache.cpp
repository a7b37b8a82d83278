#include "QKLEnvironment/QKLEnvCache.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLMessage/QKLPackets.h"

#include <boost/smart_ptr/make_shared.hpp>

#include <cerrno>

namespace QKL {
namespace {

std::optional<QKLEnv> readEnvironment(const QKLMessageIterator& entry)
{
    const QKLEID eid = entry.get<QKLEID>(Tag::EID).value_or(QKLEID());
    const std::string type(entry.value(Tag::Type).value_or(""));
    if (!eid.isValid() || type.size() > QKLEnv::Type::MAX_LENGTH)
        return std::nullopt;

    return QKLEnv{
        .eid = eid,
        .parent = entry.get<QKLEID>("parent").value_or(QKLEID()),
        .kind = type.c_str(),
        .state = static_cast<QKLEnv::State>(entry.intValue("running").value_or(0)),
        .pipe = std::string(entry.value("pipe").value_or("")),
    };
}

QKLEnvList readEnvironments(const std::string& path)
{
    if (!fentryExists(path))
        return {};
    const QKLMessageHolder file = makePacket();
    if (file->loadFile(path) != 0) {
        QKL_LOG(Error, "Cannot read %s: %s", path, errno == EINVAL ? getErrorMessage() : formatWin32Error(errno));
        return {};
    }

    QKLEnvList environments;
    for (const auto entry : file->body().children("env")) {
        if (const auto environment = readEnvironment(entry))
            environments[environment->eid] = *environment;
        else
            QKL_LOG(Error, "%s: the environment '%s' has a bad EID or type", path, entry.value(Tag::EID).value_or(""));
    }
    return environments;
}

}  // namespace

QKLEnvCache::QKLEnvCache(QKLEnvList environments)
    : m_environments(boost::make_shared<QKLEnvList>(std::move(environments)))
{
}

QKLEnvPtr QKLEnvCache::getEnvCopy(const QKLEID& eid) const
{
    const auto environments = getEnvList();
    const auto found = environments->find(eid);
    return found != environments->end() ? boost::make_shared<QKLEnv>(found->second) : nullptr;
}

boost::shared_ptr<const QKLEnvList> QKLEnvCache::getEnvList() const
{
    const std::lock_guard lock(m_mutex);
    return m_environments;
}

void QKLEnvCache::put(const QKLEnv& environment)
{
    const std::lock_guard lock(m_mutex);
    const auto changed = boost::make_shared<QKLEnvList>(*m_environments);
    (*changed)[environment.eid] = environment;
    m_environments = changed;
}

Ref<QKLEnvCache> envCache()
{
    return QKLEnvFactory::getInstance().getCache();
}

void finiEnvCache()
{
    QKLEnvFactory::getInstance().clear();
}

QKLEnvFactory& QKLEnvFactory::getInstance()
{
    // Never destroyed: detached threads may use it while the process exits.
    static auto& factory = *new QKLEnvFactory;
    return factory;
}

Ref<QKLEnvCache> QKLEnvFactory::getCache()
{
    const std::lock_guard lock(m_mutex);
    if (!m_cache)
        m_cache = makeRef<QKLEnvCache>(readEnvironments(QKLInstanceFolders::etc().leaf("environments.xml")));
    return m_cache;
}

void QKLEnvFactory::clear()
{
    const std::lock_guard lock(m_mutex);
    m_cache.reset();
}

}  // namespace QKL
