#include "QKLEnvironment/QKLConfiguration.h"

#include "QKLCommon/QKLSetting.h"
#include "QKLMessage/QKLPackets.h"

#include <atomic>

namespace QKL {
namespace {

namespace Key {
constexpr std::string_view Master = "master";
constexpr std::string_view Slaves = "slaves";
constexpr std::string_view Routes = "routes";
constexpr std::string_view Route = "route";
constexpr std::string_view Rights = "rights";
constexpr std::string_view User = "user";
constexpr std::string_view Right = "right";
constexpr std::string_view FullAccess = "full_access";
constexpr std::string_view LogLevel = "log_level";
}  // namespace Key

using SharedConfiguration = std::shared_ptr<const QKLConfiguration>;

std::atomic<std::uint64_t> localRevision = 0;
thread_local std::uint64_t revisionSetHere = 0;

QKLSetting<SharedConfiguration>& localConfig()
{
    static auto& config = *new QKLSetting<SharedConfiguration>(std::make_shared<QKLConfiguration>());
    return config;
}

int readEID(const std::optional<QKLMessageIterator>& element, QKLEID& eid)
{
    const auto found = element ? element->get<QKLEID>() : std::nullopt;
    if (!found || !found->isValid())
        return -1;
    eid = *found;
    return 0;
}

/// Being there is enough, but `<full_access>0</full_access>` must not grant anything.
bool isSwitchedOn(std::optional<std::string_view> value)
{
    return value == "" || value == "1" || value == "true";
}

/// Appends an entry to `list` in place of those for which `isSame` holds.
template <class Predicate>
QKLMessageIterator replaceEntry(QKLMessageIterator list, QKLKey key, Predicate isSame)
{
    for (auto entry : list.children(key)) {
        if (isSame(entry))
            entry.remove();
    }
    return list.append(key);
}

}  // namespace

std::optional<QKLMessageIterator> configurationSection(const QKLMessage* configuration, std::string_view owner)
{
    const auto data = configuration ? configuration->root().child(Tag::Data) : std::nullopt;
    const auto section = data ? data->child(owner) : std::nullopt;
    return section ? section->child(Tag::Configuration) : std::nullopt;
}

QKLConfiguration::QKLConfiguration() : m_message(makePacket())
{
    writableSection();
}

QKLConfiguration::QKLConfiguration(const QKLMessage& message) : m_message(copyOf(message)) {}

std::shared_ptr<const QKLConfiguration> QKLConfiguration::getLocalConfig()
{
    return localConfig().get();
}

void QKLConfiguration::setLocalConfig(const QKLMessage& message)
{
    // In this order, whoever sees the new revision also finds the new configuration.
    localConfig().set(std::make_shared<QKLConfiguration>(message));
    revisionSetHere = ++localRevision;
}

QKLEID QKLConfiguration::getLocalEID()
{
    thread_local std::uint64_t knownRevision = 0;
    thread_local QKLEID eid;
    if (const std::uint64_t revision = localRevision; revision != knownRevision) {
        eid = {};
        getLocalConfig()->getEID(eid);
        knownRevision = revision;
    }
    return eid;
}

std::uint64_t QKLConfiguration::getLocalRevision()
{
    return localRevision;
}

bool QKLConfiguration::ownsLocalConfig()
{
    return revisionSetHere != 0 && revisionSetHere == localRevision;
}

int QKLConfiguration::readFromFile(const std::string& path)
{
    QKLMessageHolder loaded = makePacket();
    const int result = loaded->loadFile(path);
    if (result == 0)
        m_message = std::move(loaded);
    return result;
}

int QKLConfiguration::getEID(QKLEID& eid) const
{
    return readEID(setting(Tag::EID), eid);
}

int QKLConfiguration::getMaster(QKLEID& master) const
{
    return readEID(setting(Key::Master), master);
}

bool QKLConfiguration::isMaster() const
{
    QKLEID own;
    QKLEID master;
    return getEID(own) == 0 && getMaster(master) == 0 && own == master;
}

int QKLConfiguration::getGroupSlaves(EIDSet& slaves) const
{
    slaves.clear();
    const auto list = setting(Key::Slaves);
    if (!list)
        return -1;
    for (const auto entry : list->children(Tag::EID)) {
        if (QKLEID slave; readEID(entry, slave) == 0)
            slaves.insert(slave);
        else
            QKL_LOG(Error, "The configuration names a slave that is no EID: %s", entry.value().value_or(""));
    }
    return 0;
}

int QKLConfiguration::getMappingTable(MappingTable& table) const
{
    table.clear();
    const auto list = setting(Key::Routes);
    if (!list)
        return -1;
    for (const auto entry : list->children(Key::Route)) {
        const auto route = entry.get<QKLConnectionInfo>();
        if (QKLEID eid; route && readEID(entry.child(Tag::EID), eid) == 0)
            table[eid] = *route;
        else
            QKL_LOG(Error, "The configured route to '%s' cannot be read", entry.value(Tag::EID).value_or(""));
    }
    return 0;
}

std::map<std::string, QKLUserRights> QKLConfiguration::getUserRights() const
{
    std::map<std::string, QKLUserRights> users;
    const auto list = setting(Key::Rights);
    if (!list)
        return users;
    for (const auto entry : list->children(Key::User)) {
        const auto name = entry.value(Tag::Name);
        if (!name)
            continue;
        QKLUserRights& user = users[std::string(*name)];
        user.fullAccess |= isSwitchedOn(entry.value(Key::FullAccess));
        for (const auto right : entry.children(Key::Right)) {
            if (const auto number = right.intValue())
                user.rights.insert(*number);
        }
    }
    return users;
}

Debug::Configuration QKLConfiguration::getLogSettings() const
{
    const auto level = setting(Key::LogLevel);
    return {level ? level->intValue() : std::nullopt};
}

int QKLConfiguration::setEID(const QKLEID& eid)
{
    return writableSection().put(eid, Tag::EID);
}

int QKLConfiguration::setMaster(const QKLEID& master)
{
    return writableSection().put(master, Key::Master);
}

int QKLConfiguration::addGroupSlave(const QKLEID& slave)
{
    const auto isSame = [&](const QKLMessageIterator& entry) { return entry.get<QKLEID>() == slave; };
    return replaceEntry(writableSection().childOrAppend(Key::Slaves), Tag::EID, isSame).put(slave);
}

int QKLConfiguration::setMapping(const QKLEID& eid, const QKLConnectionInfo& route)
{
    const auto isSame = [&](const QKLMessageIterator& entry) { return entry.get<QKLEID>(Tag::EID) == eid; };
    auto entry = replaceEntry(writableSection().childOrAppend(Key::Routes), Key::Route, isSame);
    entry.put(eid, Tag::EID);
    return entry.put(route);
}

int QKLConfiguration::setUserRights(const std::string& user, const QKLUserRights& rights)
{
    const auto isSame = [&](const QKLMessageIterator& entry) { return entry.value(Tag::Name) == user; };
    auto entry = replaceEntry(writableSection().childOrAppend(Key::Rights), Key::User, isSame);
    entry.append(Tag::Name, user);
    for (const int right : rights.rights)
        entry.append(Key::Right).setInt(right);
    if (rights.fullAccess)
        entry.append(Key::FullAccess);
    return 0;
}

std::optional<QKLMessageIterator> QKLConfiguration::setting(QKLKey key) const
{
    const auto section = configurationSection(m_message.get(), "system");
    return section ? section->child(key) : std::nullopt;
}

QKLMessageIterator QKLConfiguration::writableSection()
{
    return m_message->body().childOrAppend(Tag::System).childOrAppend(Tag::Configuration);
}

}  // namespace QKL
