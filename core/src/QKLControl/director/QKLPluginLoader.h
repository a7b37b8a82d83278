#pragma once

#include "QKLControl/director/QKLPlugin.h"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <list>
#include <map>
#include <set>
#include <string>

namespace QKL {

/// The plug-ins of a director. Each has a folder D in the agent's plug-ins folder. D/D.voc may declare plug-ins in
/// parameters named "plugins"; otherwise the first library in D that loads is the plug-in D.
class QKLPluginLoader : private noncopyable {
public:
    QKLPluginLoader();
    ~QKLPluginLoader();

    /// Holds the director until `unloadAllPlugins`. A plug-in that fails is tried again after each one that loads,
    /// since it may need that one. False only when the plug-ins folder cannot be read.
    bool loadAllPlugins(const std::string& folder, const Ref<QKLDirectorPrototype>& director);
    /// `path` is relative to the plug-ins folder; the others may be null. True also when the name is loaded already.
    bool loadPlugin(const std::string& path, const char* name, const QKLPluginParams* parameters);
    /// Unloads the plug-in that is named like the file in `path`; false when there is none.
    bool unloadPlugin(const std::string& path);
    /// Without `force`, those that stay in use are kept.
    void unloadAllPlugins(bool force);

    /// Whether an accesser or an operator's thread still holds the library of any plug-in.
    bool isInUse() const;
    /// Whether the factory came with another library. One that failed or was unloaded may stay mapped, and so keep
    /// its factories listed; they must not pass for those of the next plug-in.
    bool isForeignTo(const QKLLibraryPtr& library, const QKLOpFactory& factory) const;
    const std::set<QKLPlugin>& getPluginSet() const { return m_plugins; }

private:
    struct pendingPlugin_t {
        std::string path;
        std::string name;
        boost::shared_ptr<QKLPluginParams> parameters = {};  ///< only of a declared plug-in
        std::string error = {};                              ///< of the last attempt
    };
    using LoadQueue = std::list<pendingPlugin_t>;

    bool loadDeclared(const std::string& folder, LoadQueue& queue);
    static void queueLibraries(const std::string& folder, LoadQueue& queue);
    static void orderLoadQueue(LoadQueue& queue);
    bool attempt(pendingPlugin_t& pending);
    bool insert(const std::string& library, const char* name, const QKLPluginParams* parameters);

    Ref<QKLDirectorPrototype> m_director;
    std::set<QKLPlugin> m_plugins;
    std::map<const QKLOpFactory*, std::string> m_origins;  ///< the library that each came with
};

}  // namespace QKL
