// Start-up, the table of accessers, and the shut-down. Its first phase ends every accesser; once the last of them
// has come back through `disconnect`, the second takes the rest of the agent down and stops the loop.
#include "QKLControl/director/QKLDirector.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLHost.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLControl/plugins/QKLPluginFactory.h"
#include "QKLEnvironment/QKLChildEnvPipeFactory.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>

namespace QKL {
namespace {

/// Time for the threads of idle operators to wind up. One that sits in a command is not waited for any longer.
constexpr std::chrono::milliseconds OPERATOR_EXIT_GRACE{500};
constexpr std::chrono::milliseconds IDLE_CHECK_INTERVAL{1};
constexpr std::string_view KEPT_UPLOADS = "http";

void logVersions()
{
    constexpr int MAJOR = 10000;
    constexpr int MINOR = 100;
    QKL_LOG(Info, "%s (Protocol version: %d.%d.%d)", getProductVersion(), Version::Current / MAJOR,
            Version::Current % MAJOR / MINOR, Version::Current % MINOR);
}

void cleanDirectory(const std::string& folder)
{
    for (const auto& entry : OpenDir(folder, true)) {
        const std::string path = pathSimple(folder).leaf(entry.name);
        if (entry.name != KEPT_UPLOADS && removeDirectory(path, true) == 0)
            QKL_LOG(Debug, "Directory %s was removed.", path);
    }
}

void cleanUploads()
{
    QKL_LOG(Debug, "Clean uploads directory");
    cleanDirectory(QKLInstanceFolders::uploads());

    if (std::string allClients; QKLInstanceFolders::getClient("").home(false, allClients) == 0) {
        QKL_LOG(Debug, "Clean clients uploads directory");
        cleanDirectory(allClients);
    }
}

Ref<QKLAccesserPrototype> makeAccesser(QKLOpFactory& factory, const Ref<QKLOperatorPrototype>& owner)
{
    try {
        auto accesser = factory.newAccesser(owner);
        if (!accesser)
            QKL_LOG(Warning, "Can't initialize Operator: %s", factory.getID());
        return accesser;
    } catch (const std::exception& failure) {
        QKL_LOG(Warning, "Can't initialize Operator: %s", failure.what());
        return nullptr;
    }
}

template <class Factory>
void unregisterAll(Factory& factory)
{
    while (factory.begin() != factory.end())
        factory.unregisterClass(std::string(factory.begin()->first));
}

}  // namespace

bool cmpNoCaseStr::operator()(std::string_view a, std::string_view b) const
{
    return compareNoCase(a, b) < 0;
}

QKLDirectorPrototype::QKLDirectorPrototype(const std::string& id, const Ref<QKLEventLoopPrototype>& loop, QKLMessage*)
{
    QKLOperatorPrototype::setID(id);
    setEventLoop(loop);
}

QKLDirectorPrototype::~QKLDirectorPrototype()
{
    stopListeners();
}

int QKLDirectorPrototype::loadAll(QKLMessage* configuration)
{
    m_configuration.reset(configuration);
    logVersions();
    if (!configuration) {
        if (readConfigFile(getConfigurationFile(), m_configuration) != 0) {
            m_configuration = makePacket();
            m_configuration->body();
        }
        m_configuration->setVersion(Version::Current);
    }
    QKLConfiguration::setLocalConfig(*m_configuration);
    if (!m_agentTokenHolder)
        m_agentTokenHolder = std::make_unique<QKLTokenHolder>(QKLToken::getAgentToken());

    if (updateEID(true))
        saveConfig2File();
    if (!getEID().isValid()) {
        QKL_LOG(Error, "Can't find eid in reveded.conf, broken installation");
        return -1;
    }

    reconfigure();
    addOperators(nullptr, nullptr);
    if (m_cleanUploads)
        cleanUploads();
    if (!m_pluginLoader.loadAllPlugins(QKLInstanceFolders::plugins(), this))
        QKL_LOG(Error, "can't load plugins");

    applyOperationTiming();
    runOperators();
    initListeners();  // the plug-ins may have brought pipe kinds
    initTermHanlder();
    return 0;
}

int QKLDirectorPrototype::unloadAll()
{
    stopListeners();  // and forgets them: a stopped one kept would pass for open with the next `initListeners`
    m_pluginLoader.unloadAllPlugins(false);
    return 0;
}

int QKLDirectorPrototype::addOperators(std::vector<std::string>* names, const QKLLibraryPtr& library)
{
    for (QKLOpFactory* factory : std::vector(QKLOpFactory::getOperatorsList())) {
        const std::string& id = factory->getID();
        if (findAccesser(id) || m_pluginLoader.isForeignTo(library, *factory))
            continue;
        const Accesser accesser = makeAccesser(*factory, this);
        if (!accesser)
            continue;

        accesser->setLibraryGuard(library);
        QKLAccessersMap.emplace(id, accesser);
        m_operatorNames.push_back(id);
        if (names)
            names->push_back(id);
    }
    return 0;
}

int QKLDirectorPrototype::runOperators()
{
    for (const auto& accesser : accessers(Clients::Skip))
        accesser->init();
    return 0;
}

void QKLDirectorPrototype::delOperators(const std::vector<std::string>& names)
{
    closeAccessers({names.begin(), names.end()});
}

QKLDirectorPrototype::Accesser QKLDirectorPrototype::findAccesser(std::string_view name) const
{
    const auto found = QKLAccessersMap.find(name);
    return found != QKLAccessersMap.end() ? found->second : nullptr;
}

std::vector<QKLDirectorPrototype::Accesser> QKLDirectorPrototype::accessers(Clients clients) const
{
    std::vector<Accesser> copy;
    const auto add = [&](auto from, auto to) {
        for (; from != to; ++from)
            copy.push_back(from->second);
    };

    // In a client's id a digit follows the prefix, so the clients are one stretch of the table.
    const auto from = [&](char next) { return QKLAccessersMap.lower_bound(std::string(CLIENT_PREFIX) + next); };
    const auto firstClient = from('0');
    add(QKLAccessersMap.begin(), firstClient);
    add(clients == Clients::Skip ? from('9' + 1) : firstClient, QKLAccessersMap.end());
    return copy;
}

void QKLDirectorPrototype::closeAccessers(const std::set<std::string>& names)
{
    for (const auto& name : names) {
        if (const Accesser accesser = findAccesser(name))
            accesser->terminate(nullptr, nullptr);
    }
}

void QKLDirectorPrototype::disconnect(const Accesser& accesser)
{
    if (accesser == m_Accesser)
        return QKLOperatorFunctionalPrototype::disconnect(accesser);

    const Accesser gone = accesser;  // the argument may be the entry that is erased below
    const std::string& id = gone->getID();
    ConnectionsTokenMap.erase(id);
    if (QKLInstanceFolders::getClient(id).remove() != 0)
        QKL_LOG(Warning, "can't clean client directory : %s", id);

    const auto isGone = [&](const auto& entry) { return entry.second == gone; };
    for (auto* table : {&m_clientSubscriptions, &m_internalSubscriptions, &m_registeredClients})
        std::erase_if(*table, isGone);

    auto entry = QKLAccessersMap.find(id);
    if (entry == QKLAccessersMap.end() || !isGone(*entry))
        entry = std::ranges::find_if(QKLAccessersMap, isGone);
    if (entry != QKLAccessersMap.end())
        forget(entry);
    stopWhenDeserted();
}

void QKLDirectorPrototype::forget(std::map<std::string, Accesser, NameOrder>::iterator entry)
{
    const Accesser gone = entry->second;
    const std::string name = entry->first;
    QKL_LOG(Info, "Disconnect: Name: %s", name);
    QKLAccessersMap.erase(entry);
    if (gone->sendDisconnects())
        broadcastDisconnect(gone, name, {}, {}, {}, {});
}

void QKLDirectorPrototype::onNextPass(std::function<void()> task)
{
    using Timer = QKLTimeoutHandlerTranslator<Ref<QKLDirectorPrototype>>;
    getEventLoop()->addHandler(makeRef<Timer>([task = std::move(task)](std::int64_t) { task(); }, this));
}

void QKLDirectorPrototype::stopAgentPart1()
{
    if (std::exchange(m_stopping, true))
        return;
    QKL_LOG(Info, "[QKLDirectorPrototype::stopAgentPart1]");
    stopListeners();
    closeLinks();

    // Closing a client drops what is on its way to it, such as the reply to restart. That is delivered first.
    onNextPass([this] {
        std::set<std::string> names;
        for (const auto& entry : QKLAccessersMap)
            names.insert(names.end(), entry.first);
        closeAccessers(names);
        stopWhenDeserted();
    });
}

void QKLDirectorPrototype::stopWhenDeserted()
{
    if (!QKLAccessersMap.empty() || std::exchange(m_deserted, true))
        return;
    m_stopping = true;
    stopListeners();
    closeLinks();
    stopWhenIdle(QKLClock::now() + OPERATOR_EXIT_GRACE);
}

// The loop has to go on meanwhile: that is where accessers and threads let go of their libraries.
void QKLDirectorPrototype::stopWhenIdle(QKLClock::TimePoint deadline)
{
    onNextPass([this, deadline] {
        if (!m_pluginLoader.isInUse() || QKLClock::now() >= deadline)
            return stopAgentPart2();
        QKLClock::sleepFor(IDLE_CHECK_INTERVAL);
        stopWhenIdle(deadline);
    });
}

void QKLDirectorPrototype::stopAgentPart2()
{
    QKL_LOG(Info, "[QKLDirectorPrototype::stopAgentPart2]");
    if (const Accesser upstream = std::exchange(m_Accesser, nullptr))
        upstream->terminate(nullptr, nullptr);

    QKLEnvFactory::getInstance().clear();
    QKLOpFactory::getOperatorsList().clear();
    unregisterAll(getChildEnvPipeFactory());
    unregisterAll(getPipeFactory());
    getPluginFactory().clear();
    // One pass, by force: the idle operators have had their grace, and a library that a running command still
    // holds stays mapped until that command lets go. Waiting for it as well would only hold the end up.
    m_pluginLoader.unloadAllPlugins(true);
    finiEnvCache();
    finiVocCache();
    getEventLoop()->stopLoop();
}

}  // namespace QKL
