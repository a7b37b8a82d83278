#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLHost.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLSecurity/QKLProtectedStorage.h"
#include "common/Terminal.h"
#include "qklagent/Commands.h"
#include "qklagent/Root.h"
#include "sessionm/Credentials.h"

#include <cerrno>
#include <filesystem>

namespace QKL {
namespace {

/// What another agent must know in order to reach this one.
struct Contact {
    QKLEID eid;
    QKLConnectionInfo route;
    std::string certificate;
};

QKLConnectionInfo routeTo(const Root& root)
{
    for (const auto& listener : root.listeners()) {
        if (listener.protocol != QKLSSLPipePrototype::getClassName())
            continue;
        const bool everywhere = listener.address.empty() || listener.address == "0.0.0.0" || listener.address == "::";
        return {listener.protocol, everywhere ? getConfigAgentAccessAddress() : listener.address, listener.port};
    }
    fail("the agent in %s has no SSL listener at which another could reach it", root.folder());
}

Contact contactOf(const Root& root)
{
    root.enter();
    const std::string file = QKLInstanceFolders::etc().leaf("agent.pem");
    const auto certificate = readFile(file);
    if (!certificate)
        fail("cannot read %s: %s", file, formatWin32Error(errno));
    return {root.eid(), routeTo(root), *certificate};
}

void trust(const Contact& other)
{
    const std::string file = QKLInstanceFolders::etc().leaf("trusted.pem");
    const auto trusted = fentryExists(file) ? readFile(file) : std::string();
    if (!trusted)
        fail("cannot read %s: %s", file, formatWin32Error(errno));
    if (trusted->find(other.certificate) == std::string::npos)
        requireWritten(replacePrivateFile(file, *trusted + "\n" + other.certificate), file);
}

void checkRoles(const Root& slave, const Root& master)
{
    if (slave.isRunning())
        fail("the agent in %s is running; stop it first", slave.folder());
    if (slave.eid() == master.eid())
        fail("both roots have the EID %s; make each with 'qklagent init' rather than by copying", slave.eid());
    if (QKLConfiguration::EIDSet group; slave.configuration().getGroupSlaves(group) == 0 && !group.empty())
        fail("the agent in %s has slaves of its own and cannot become one", slave.folder());
    if (QKLEID above; master.configuration().getMaster(above) == 0 && above != master.eid())
        fail("the agent in %s is itself a slave, of %s", master.folder(), above);
}

void setUpMaster(const Root& root, const Contact& slave, const std::string& secret)
{
    root.enter();
    trust(slave);
    require(storeSlaveSecret(slave.eid, secret));
    root.reconfigure([&](QKLConfiguration& configuration) {
        configuration.setMaster(root.eid());
        configuration.addGroupSlave(slave.eid);
        configuration.setMapping(slave.eid, slave.route);
    });
}

void setUpSlave(const Root& root, const Contact& master, const std::string& secret)
{
    root.enter();
    trust(master);
    requireWritten(QKLProtectedStorage::setMasterLogin(root.eid().toString(), secret), QKLInstanceFolders::etc());
    root.reconfigure([&](QKLConfiguration& configuration) {
        configuration.setMaster(master.eid);
        configuration.setMapping(master.eid, master.route);
    });
}

}  // namespace

void joinMaster(const std::string& masterRoot)
{
    if (std::error_code unknown; std::filesystem::equivalent(ConfigAgentRoot(), masterRoot, unknown))
        fail("an agent cannot be its own slave");

    const Root slave(ConfigAgentRoot());
    const Root master(masterRoot);
    checkRoles(slave, master);

    const Contact slaveContact = contactOf(slave);
    const Contact masterContact = contactOf(master);
    const std::string secret = makeSecret();
    setUpMaster(master, slaveContact, secret);
    setUpSlave(slave, masterContact, secret);
}

}  // namespace QKL
