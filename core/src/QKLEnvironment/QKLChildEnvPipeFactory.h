#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "QKLEnvironment/QKLEnvCache.h"

#include <functional>
#include <map>
#include <string>

namespace QKL {

/// The ways into a child environment. One is there from the start: the socket that the environment names.
/// Only for the director's thread.
class QKLChildEnvPipeFactory {
public:
    using Maker = std::function<Ref<QKLEventLoopPipePrototype>(const QKLEnv&)>;
    using Kinds = std::map<std::string, Maker>;

    void registerClass(const std::string& kind, Maker maker);
    int unregisterClass(const std::string& kind);
    /// A pipe that is bound to the environment's agent and awaits `connect`; null when no kind leads there.
    Ref<QKLEventLoopPipePrototype> create(const QKLEnv& environment) const;

    Kinds::const_iterator begin() const { return m_kinds.begin(); }
    Kinds::const_iterator end() const { return m_kinds.end(); }

private:
    Kinds m_kinds;
};

QKLChildEnvPipeFactory& getChildEnvPipeFactory();

}  // namespace QKL
