#include "QKLControl/director/QKLPluginLoader.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/plugins/QKLPluginParams.h"
#include "QKLMessage/QKLDerivedParsers.h"

#include <algorithm>

namespace QKL {
namespace {

/// These are tried before all other libraries, in this order.
constexpr std::string_view PLUGIN_LOAD_PRIORITY[] = {"RUDado"};
constexpr std::string_view DECLARATION_PARAMETER = "plugins";

std::string inPluginsFolder(const std::string& path)
{
    return path.empty() ? path : QKLInstanceFolders::plugins().leaf(path).toString();
}

/// The file of a plug-in's folder that is named like the folder.
std::string mainFile(const std::string& folder, std::string_view suffix)
{
    return (folder + "/" + folder).append(suffix);
}

bool isLibrary(const OpenDir::Entry& entry)
{
    return !entry.isDir && entry.name.size() > QKLPlugin::LIBRARY_SUFFIX.size() &&
           entry.name.ends_with(QKLPlugin::LIBRARY_SUFFIX);
}

std::set<const QKLOpFactory*> listedFactories()
{
    const auto& listed = QKLOpFactory::getOperatorsList();
    return {listed.begin(), listed.end()};
}

/// Null when the declaration has no parameters, or ones of an unknown type.
boost::shared_ptr<QKLPluginParams> readParameters(const QKLMessageIterator& declared)
{
    boost::shared_ptr<QKLPluginParams> parameters;
    declared.getObject(parameters, QKLReaderDerived<QKLPluginParams>(false), "declaration/params");
    return parameters;
}

}  // namespace

QKLPluginLoader::QKLPluginLoader() = default;
QKLPluginLoader::~QKLPluginLoader() = default;

bool QKLPluginLoader::loadAllPlugins(const std::string&, const Ref<QKLDirectorPrototype>& director)
{
    m_director = director;
    const OpenDir folders(QKLInstanceFolders::plugins(), true);
    if (!folders) {
        setErrorMessage("can't read qkagent plugins directory");
        return false;
    }

    LoadQueue queue;
    for (const auto& folder : folders) {
        if (folder.isDir && !loadDeclared(folder.name, queue))
            queueLibraries(folder.name, queue);
    }
    orderLoadQueue(queue);

    for (auto next = queue.begin(); next != queue.end();) {
        if (attempt(*next)) {
            queue.erase(next);
            next = queue.begin();
        } else {
            ++next;
        }
    }
    for (const auto& failed : queue)
        QKL_LOG(Error, "can't load library '%s' : %s", failed.path, failed.error);
    return true;
}

bool QKLPluginLoader::loadDeclared(const std::string& folder, LoadQueue& queue)
{
    const auto vocabulary = makeRef<QKLVocLocalPrototype>();
    if (vocabulary->readFromFile(inPluginsFolder(mainFile(folder, QKLPlugin::VOCABULARY_SUFFIX))) != 0)
        return false;
    const auto declared = vocabulary->read();
    if (!declared || declared->firstParameter(DECLARATION_PARAMETER) != 0)
        return false;

    do {
        pendingPlugin_t pending{mainFile(folder, QKLPlugin::LIBRARY_SUFFIX), {}, readParameters(*declared)};
        if (declared->getString(pending.name, Tag::ID) == 0 && pending.parameters && !attempt(pending))
            queue.push_back(std::move(pending));
    } while (declared->nextParameter(DECLARATION_PARAMETER) == 0);
    return true;
}

void QKLPluginLoader::queueLibraries(const std::string& folder, LoadQueue& queue)
{
    for (const auto& entry : OpenDir(inPluginsFolder(folder), true)) {
        if (isLibrary(entry))
            queue.push_back({folder + "/" + entry.name, folder});
    }
}

void QKLPluginLoader::orderLoadQueue(LoadQueue& queue)
{
    LoadQueue preferred;
    for (const std::string_view name : PLUGIN_LOAD_PRIORITY) {
        const auto found =
            std::ranges::find_if(queue, [&](const auto& pending) { return compareNoCase(pending.name, name) == 0; });
        if (found != queue.end())
            preferred.splice(preferred.end(), queue, found);
    }
    queue.splice(queue.begin(), preferred);
}

bool QKLPluginLoader::attempt(pendingPlugin_t& pending)
{
    if (loadPlugin(pending.path, pending.name.c_str(), pending.parameters.get()))
        return true;
    pending.error = getErrorMessage();
    return false;
}

bool QKLPluginLoader::loadPlugin(const std::string& path, const char* name, const QKLPluginParams* parameters)
{
    const std::string library = inPluginsFolder(path);
    const std::set<const QKLOpFactory*> before = listedFactories();
    std::erase_if(m_origins, [&](const auto& origin) { return !before.contains(origin.first); });

    const bool loaded = insert(library, name, parameters);
    for (const QKLOpFactory* factory : listedFactories()) {
        if (!before.contains(factory))
            m_origins[factory] = library;
    }
    return loaded;
}

bool QKLPluginLoader::insert(const std::string& library, const char* name, const QKLPluginParams* parameters)
{
    QKLPlugin plugin(library, name);
    if (m_plugins.contains(plugin))
        return true;
    if (!plugin.init(m_director, parameters))
        return false;
    m_plugins.insert(std::move(plugin));
    return true;
}

bool QKLPluginLoader::isForeignTo(const QKLLibraryPtr& library, const QKLOpFactory& factory) const
{
    const auto origin = m_origins.find(&factory);
    return origin != m_origins.end() && (!library || origin->second != library->getLibPath());
}

bool QKLPluginLoader::unloadPlugin(const std::string& path)
{
    const auto loaded = m_plugins.extract(QKLPlugin(path, nullptr));
    if (!loaded) {
        setErrorMessage("this library is not loaded");
        return false;
    }
    loaded.value().fini(m_director, false);
    return true;
}

void QKLPluginLoader::unloadAllPlugins(bool force)
{
    std::set<QKLPlugin> locked;
    while (!m_plugins.empty()) {
        auto loaded = m_plugins.extract(m_plugins.begin());
        if (!loaded.value().fini(m_director, force))
            locked.insert(std::move(loaded));
    }
    m_plugins = std::move(locked);
    m_director = nullptr;
}

bool QKLPluginLoader::isInUse() const
{
    return std::ranges::any_of(m_plugins, &QKLPlugin::isInUse);
}

}  // namespace QKL
