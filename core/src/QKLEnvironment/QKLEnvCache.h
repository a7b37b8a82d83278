#pragma once

#include "QKLCore/QKLContainers.h"
#include "QKLCore/QKLRefCounter.h"
#include "QKLEnvironment/QKLEID.h"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <map>
#include <mutex>
#include <string>

namespace QKL {

/// One environment that this agent knows of.
struct QKLEnv {
    /// The type of the agent's own environment, and so the name of its vocabulary.
    static constexpr const char* type = "generic";

    using Type = limited_length_string<16, char>;
    enum class State { Stopped = 0, Running = 1, Repairing = 2, Starting = 4 };

    const QKLEID& getEID() const { return eid; }
    const QKLEID& getParentEID() const { return parent; }
    const Type& getType() const { return kind; }
    bool isRunning() const { return state == State::Running; }
    bool isRepairing() const { return state == State::Repairing; }

    QKLEID eid;
    QKLEID parent;
    Type kind;
    State state = State::Stopped;
    std::string pipe;  ///< the socket of the agent inside it
};

using QKLEnvPtr = boost::shared_ptr<QKLEnv>;
using QKLEnvList = std::map<QKLEID, QKLEnv, QKLEnvIDComparator>;

/// The environments that this agent knows of. Safe on any thread.
class QKLEnvCache : public virtual QKLRefCounter {
public:
    explicit QKLEnvCache(QKLEnvList environments = {});

    /// Null for an unknown environment.
    QKLEnvPtr getEnvCopy(const QKLEID& eid) const;
    /// All of them, as they are now.
    boost::shared_ptr<const QKLEnvList> getEnvList() const;
    void put(const QKLEnv& environment);

private:
    mutable std::mutex m_mutex;
    boost::shared_ptr<const QKLEnvList> m_environments;  ///< replaced whole, so that readers may keep it
};

/// The process's cache, never null. The first call fills it from `etc/environments.xml`, when that is there.
Ref<QKLEnvCache> envCache();
/// Drops the process's cache; the next `envCache` starts anew.
void finiEnvCache();

/// Makes the environments that `environments.xml` describes, and keeps them as the process's cache.
class QKLEnvFactory {
public:
    static QKLEnvFactory& getInstance();

    Ref<QKLEnvCache> getCache();
    void clear();

private:
    std::mutex m_mutex;
    Ref<QKLEnvCache> m_cache;
};

}  // namespace QKL
