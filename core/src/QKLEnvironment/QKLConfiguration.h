#pragma once

#include "QKLCommon/QKLLog.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "QKLEnvironment/QKLEID.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QKL {

/// What the configuration grants one user.
struct QKLUserRights {
    bool fullAccess = false;
    std::set<int> rights;
};

/// A copy of the agent configuration, with typed access to the section that is about the agent as a whole:
///
///     <data><system><configuration>
///       <eid/>  <master/>  <slaves><eid/>…</slaves>
///       <routes><route><eid/> and connection information</route>…</routes>
///       <rights><user><name/><right/>…<full_access/></user>…</rights>
///       <log_level/>
///     </configuration></system>…</data>
///
/// Since that section comes first, the configuration is also the system command that installs it.
/// Getters answer 0, or -1 when the setting is absent or unreadable.
class QKLConfiguration {
public:
    /// The subscription under which every new configuration is announced.
    static constexpr const char* subscriptionName = "configuration_subscription";

    using MappingTable = std::map<QKLEID, QKLConnectionInfo, QKLEnvIDComparator>;
    using EIDSet = std::set<QKLEID, QKLEnvIDComparator>;

    QKLConfiguration();
    explicit QKLConfiguration(const QKLMessage& message);

    /// The process-wide configuration as it is now, never null. All of these are safe on any thread.
    static std::shared_ptr<const QKLConfiguration> getLocalConfig();
    static void setLocalConfig(const QKLMessage& message);
    static QKLEID getLocalEID();
    /// Grows with every `setLocalConfig`: the cheap way to learn that what was derived from it is stale.
    static std::uint64_t getLocalRevision();
    /// Whether the calling thread is the one that set the process-wide configuration.
    static bool ownsLocalConfig();

    /// 0, or what `QKLMessage::loadFile` answers; then nothing has changed.
    int readFromFile(const std::string& path);
    const QKLMessage* getMessage() const { return m_message.get(); }

    int getEID(QKLEID& eid) const;
    int getMaster(QKLEID& master) const;
    /// Whether the agent is configured as its own master.
    bool isMaster() const;
    int getGroupSlaves(EIDSet& slaves) const;
    int getMappingTable(MappingTable& table) const;
    std::map<std::string, QKLUserRights> getUserRights() const;
    Debug::Configuration getLogSettings() const;

    // Each setter replaces an earlier entry for the same thing.
    int setEID(const QKLEID& eid);
    int setMaster(const QKLEID& master);
    int addGroupSlave(const QKLEID& slave);
    int setMapping(const QKLEID& eid, const QKLConnectionInfo& route);
    int setUserRights(const std::string& user, const QKLUserRights& rights);

private:
    std::optional<QKLMessageIterator> setting(QKLKey key) const;
    QKLMessageIterator writableSection();

    QKLMessageHolder m_message;
};

/// The section `/data/<owner>/configuration` of a configuration message, which may be null.
std::optional<QKLMessageIterator> configurationSection(const QKLMessage* configuration, std::string_view owner);

}  // namespace QKL
