#pragma once

#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLControl/plugins/QKLPluginParams.h"

#include <functional>
#include <map>
#include <string>

namespace QKL {

/// The types that a plug-in may be declared with. Only for the thread that loads and unloads plug-ins.
class QKLPluginFactory {
public:
    /// Makes the listed operator factory of one plug-in; null, with the last error text set, to refuse it.
    using Creator = std::function<Ref<QKLOpFactory>(const std::string& name, const QKLPluginParams& parameters)>;

    /// Replaces an earlier creator of that type; 0.
    int registerClass(const std::string& type, Creator creator);
    /// -1 for a type that is not registered.
    int unregisterClass(const std::string& type);
    void clear() { m_creators.clear(); }

    bool knows(const std::string& type) const;
    /// Null also for an unknown type.
    Ref<QKLOpFactory> create(const std::string& type, const std::string& name, const QKLPluginParams& parameters) const;

private:
    std::map<std::string, Creator> m_creators;
};

/// The process's types. It starts with "extern", a pool of programs, and "extern_single", one program.
QKLPluginFactory& getPluginFactory();

}  // namespace QKL
