// Reading, applying, replacing and saving the agent's configuration.
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLHost.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {
namespace {

/// Whatever a director is called, its timing and its address are set in this section.
constexpr std::string_view DIRECTOR_SECTION = "director";
constexpr std::string_view ANY_ADDRESS = "0.0.0.0";
constexpr std::string_view COMPAT_CONFIGURATION = "reveded.conf";

QKLEID eidIn(const QKLMessage& configuration)
{
    QKLEID eid;
    QKLConfiguration(configuration).getEID(eid);
    return eid;
}

/// The request's `data` under a header of its own. Nothing else may be kept: a configuration is sent on to
/// operators and subscribers, and would carry the requester's token, session and targets there.
QKLMessageHolder prepareConfiguration(const QKLMessage& request, std::string_view director)
{
    auto configuration = makePacket();
    configuration->setID(generateID());
    configuration->setType(0);
    configuration->setOrigin(director);
    if (const auto data = request.root().child(Tag::Data))
        configuration->root().appendCopy(*data);
    return configuration;
}

bool copyConfigurationData(const QKLMessage* source, QKLMessage& reply)
{
    const auto data = source ? source->root().child(Tag::Data) : std::nullopt;
    if (!data)
        return false;
    reply.root().removeChild(Tag::Data);
    reply.root().appendCopy(*data);
    return true;
}

}  // namespace

int QKLDirectorPrototype::readConfigFile(const std::string& path, QKLMessageHolder& configuration)
{
    QKLMessageHolder loaded(QKLMsgFactory::createNew());
    const int result = loaded->loadFile(path);
    if (result == QKLMessage::NO_MEMORY) {
        QKL_LOG(Error, "Can't read configuration file '%s' : no memory", path);
    } else if (result != 0) {
        QKL_LOG(Warning, "Can't read configuration file '%s' : %s", path, formatWin32Error(GetLastError()));
    } else {
        QKL_LOG(Dump, "config from file(%s)\n%s", path, loaded->text());
        configuration = std::move(loaded);
    }
    return result;
}

int QKLDirectorPrototype::reconfigure()
{
    if (!m_configuration || m_stopping)
        return 0;
    QKL_LOG(Debug, "Reconfigure director %s", m_id);

    QKLConfiguration::setLocalConfig(*m_configuration);
    const auto settings = QKLConfiguration::getLocalConfig();
    readRoutes(*settings);
    initListeners();
    applyOperationTiming();
    applyPrimaryAddress();
    Logger::configure(settings->getLogSettings(), "QKLControl");
    closeForeignLinks();
    return 0;
}

void QKLDirectorPrototype::readRoutes(const QKLConfiguration& configuration)
{
    QKLEID master;
    m_master = configuration.getMaster(master) == 0 ? master.toString() : std::string(LOCAL_HOST);

    m_routingTable.clear();
    if (QKLConfiguration::MappingTable routes; configuration.getMappingTable(routes) == 0) {
        for (const auto& [eid, route] : routes)
            m_routingTable.emplace(eid.toString(), route);
    }

    m_groupSlaves.clear();
    configuration.getGroupSlaves(m_groupSlaves);
}

void QKLDirectorPrototype::applyOperationTiming()
{
    const auto section = configurationSection(m_configuration.get(), DIRECTOR_SECTION);
    const bool on = section && section->contains("operation_timing");
    if (on)
        QKL_LOG(Debug, "Reconfigure director '%s', performance counting ON", m_id);
    for (const auto& entry : QKLAccessersMap)
        entry.second->enablePerformanceMonitoring(on);
}

void QKLDirectorPrototype::applyPrimaryAddress()
{
    const auto section = configurationSection(m_configuration.get(), DIRECTOR_SECTION);
    const std::string address((section ? section->value(Tag::PrimaryAddress) : std::nullopt).value_or(ANY_ADDRESS));
    if (!setConfigAgentAccessAddress(address) && address != ANY_ADDRESS) {
        QKL_LOG(Error,
                "Reconfigure director '%s', error: specified primary_address=%s is not found on hardware node "
                "interfaces. Auto-detection routine will check for suitable address.",
                m_id, address);
    }
}

void QKLDirectorPrototype::closeForeignLinks()
{
    const QKLEID master(m_master);
    std::set<std::string> foreign;
    for (const auto& entry : QKLAccessersMap) {
        const QKLEID eid(entry.first);
        if (!eid.isValid() || eid == master || m_groupSlaves.contains(eid))
            continue;
        QKL_LOG(Debug, "Connections to environment %s are to be closed", entry.first);
        foreign.insert(entry.first);
    }
    closeAccessers(foreign);
}

int QKLDirectorPrototype::getConfiguration(QKLMessageIterator*, QKLMessageIterator* reply, QKLMessage* message,
                                           const Accesser& accesser)
{
    if (!permit(Right::Inspect, reply))
        return CommandResult::Reply;

    const QKLMessage* source = m_configuration.get();
    QKLConfiguration compat;
    if (isFromOldClient(*message)) {
        const bool readable = compat.readFromFile(getAgentCompatEtcPath().leaf(COMPAT_CONFIGURATION)) == 0;
        source = readable ? compat.getMessage() : nullptr;
    }

    if (copyConfigurationData(source, *reply->getMessage()))
        return CommandResult::Reply;
    // Without a director above, a reply that held neither the configuration nor an error would pass for success.
    if (m_Accesser && !isUpstream(accesser))
        return CommandResult::Upstream;
    return refuse(reply, ErrorCode::NoConfiguration);
}

int QKLDirectorPrototype::configuration(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message,
                                        const Accesser&)
{
    if (!permit(Right::Configure, reply))
        return CommandResult::Reply;
    if (m_stopping)
        return refuse(reply, ErrorCode::Busy);
    if (isFromOldClient(*message))
        return refuse(reply, ErrorCode::NotSupported, "configuration");
    return applyConfiguration(request, reply, message, true);
}

int QKLDirectorPrototype::applyConfiguration(QKLMessageIterator*, QKLMessageIterator* reply, const QKLMessage* message,
                                             bool save)
{
    const auto proposed = prepareConfiguration(*message, m_id);
    if (const auto own = m_configuration ? eidIn(*m_configuration) : QKLEID(); own.isValid() && own != eidIn(*proposed))
        return refuse(reply, ErrorCode::InvalidPacket, "cannot change local EID");

    // Saving comes first, since what `reconfigure` does to listeners and links cannot be taken back.
    const QKLMessageHolder previous = std::move(m_configuration);
    setConfiguration(proposed.get());
    if (save && saveConfig2File() != 0) {
        const std::string reason = formatWin32Error(GetLastError());
        setConfiguration(previous.get());
        return refuse(reply, ErrorCode::WriteFile, getConfigurationFile(), reason);
    }

    if (reconfigure() != 0) {
        setConfiguration(previous.get());
        if (save && previous)
            saveConfig2File();
        reconfigure();
        return refuse(reply, ErrorCode::InvalidPacket, "invalid configuration format");
    }

    m_configuration->setPriority(Priority::Session);
    for (const auto& accesser : accessers(Clients::Include))
        accesser->reconfigure();
    addOk(reply);
    return CommandResult::Reply;
}

int QKLDirectorPrototype::saveConfig2File()
{
    const std::string file = getConfigurationFile();
    return mkDeepDir(file, PRIVATE_FOLDER_MODE, true) == 0 ? m_configuration->replaceFile(file) : -1;
}

}  // namespace QKL
