/*
 * Builds configurations through setters or from XML text and compares what the getters return,
 * also after a trip through a file. A route that cannot be used is logged and left out of the
 * table, while the call still returns 0. The last test changes the local configuration, which the
 * threads of the process share and which keeps its final value afterwards.
 */
#include "QKLCommon/QKLFiles.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "support/LogCapture.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gtest/gtest.h>

#include <future>

namespace QKL::Test {
namespace {

QKLConfiguration configurationOf(const std::string& settings)
{
    // The holder is a temporary, so its message is gone once the configuration has been returned.
    return QKLConfiguration(
        *fromXml("<packet><data><system><configuration>" + settings + "</configuration></system></data></packet>"));
}

}  // namespace

TEST(Configuration, SettersReplaceEarlierEntriesAndSurviveTheFile)
{
    const QKLEID own = QKLEID::generate();
    const QKLEID slave = QKLEID::generate();
    QKLConnectionInfo route("SSL", "10.0.0.2", 4434);
    route.login.name = "ann";
    route.login.realm = QKLGUID::generate();
    route.password = " <p&ss> ";

    QKLConfiguration written;
    written.setEID(own);
    written.setMaster(slave);
    EXPECT_FALSE(written.isMaster());
    written.setMaster(own);
    written.addGroupSlave(slave);
    written.addGroupSlave(slave);
    written.setMapping(slave, {"SSL", "stale", 1});
    // This entry stands between the two for the slave, so the later one has to find its
    // predecessor by EID and not by position.
    written.setMapping(own, {"SSL", "local", 4434});
    written.setMapping(slave, route);
    written.setUserRights("ann", {.fullAccess = true, .rights = {7}});
    written.setUserRights("ann", {.fullAccess = false, .rights = {3, 5}});

    const TemporaryFolder folder;
    ASSERT_EQ(written.getMessage()->saveFile(folder / "conf"), 0);
    // The raw text is searched because a stale entry left in the file could be hidden by the newer
    // one on reading.
    EXPECT_EQ(readFile(folder / "conf")->find("stale"), std::string::npos);
    QKLConfiguration read;
    ASSERT_EQ(read.readFromFile(folder / "conf"), 0);
    // The failed read must leave the settings in place, as the checks below still expect them.
    EXPECT_NE(read.readFromFile(folder.write("broken", "<data>")), 0);

    QKLConfiguration::EIDSet slaves;
    QKLConfiguration::MappingTable routes;
    EXPECT_TRUE(read.isMaster());
    ASSERT_EQ(read.getGroupSlaves(slaves), 0);
    EXPECT_EQ(slaves, QKLConfiguration::EIDSet{slave});
    ASSERT_EQ(read.getMappingTable(routes), 0);
    EXPECT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[slave], route);
    EXPECT_EQ(routes[slave].login.name, "ann");
    EXPECT_EQ(routes[slave].login.realm, route.login.realm);
    EXPECT_EQ(routes[slave].password, route.password);
    EXPECT_FALSE(read.getUserRights()["ann"].fullAccess);
    EXPECT_EQ(read.getUserRights()["ann"].rights, (std::set{3, 5}));
}

TEST(Configuration, ABadRouteIsLoggedAndCostsNoOther)
{
    const auto route = [](const std::string& eid, const char* rest) {
        return "<route><eid>" + eid + "</eid>" + rest + "</route>";
    };
    const auto anyEID = [] { return QKLEID::generate().toString(); };
    // Four routes are unusable: an EID that does not parse, no address, a port with letters in it,
    // and port 65536, one above the largest. The last route has no port and is still accepted.
    const auto configuration =
        configurationOf("<routes>" + route("typo", "<address>a</address>") + route(anyEID(), "<port>1</port>") +
                        route(anyEID(), "<address>a</address><port>44x</port>") +
                        route(anyEID(), "<address>a</address><port>65536</port>") +
                        route(anyEID(), "<address>good</address>") + "</routes>");

    const LogCapture log;
    QKLConfiguration::MappingTable routes;
    ASSERT_EQ(configuration.getMappingTable(routes), 0);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.begin()->second.address, "good");
    EXPECT_TRUE(log.contains("route to 'typo'"));
}

TEST(Configuration, FullAccessThatIsSwitchedOffGrantsNothing)
{
    // An empty element counts as switched on, so its presence is enough to grant full access.
    const std::pair<std::string, bool> cases[] = {{"", true}, {"1", true}, {"0", false}, {"false", false}};
    for (const auto& [value, granted] : cases) {
        const auto configuration =
            configurationOf("<rights><user><name>ann</name><full_access>" + value + "</full_access></user></rights>");
        EXPECT_EQ(configuration.getUserRights()["ann"].fullAccess, granted) << value;
    }
}

TEST(Configuration, EveryThreadFollowsTheLocalEID)
{
    const QKLEID eid = QKLEID::generate();
    // The thread is asked for explicitly, as a deferred task would run inside get(), after the EID
    // is set, and prove nothing. If the change never became visible, the test would hang instead
    // of failing.
    auto follower = std::async(std::launch::async, [&] {
        while (QKLConfiguration::getLocalEID() != eid)
            std::this_thread::yield();
    });
    QKLConfiguration::setLocalConfig(*configurationOf("<eid>" + eid.toString() + "</eid>").getMessage());
    follower.get();
    EXPECT_EQ(QKLConfiguration::getLocalEID(), eid);

    // An EID that does not parse replaces the valid one instead of leaving it in force.
    QKLConfiguration::setLocalConfig(*configurationOf("<eid>typo</eid>").getMessage());
    EXPECT_FALSE(QKLConfiguration::getLocalEID().isValid());
}

}  // namespace QKL::Test
