// Links that clients open with the command connect.
#include "QKLControl/operators/QKLErrors.h"
#include "support/Group.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

// Names the other agent by its eid and gives no login, so the link is opened on behalf of the
// client that asks.
std::string byEID(const Agent& agent)
{
    return "<protocol>agent</protocol><address>" + agent.eid() + "</address>";
}

// Gives host and port without a login. Such a link is refused unless the caller appends `asUser`.
std::string byAddress(const Agent& agent)
{
    return "<address>127.0.0.1</address><port>" + std::to_string(agent.port()) + "</port>";
}

std::string asUser(const std::string& name, const std::string& password = Agent::PASSWORD)
{
    return "<name>" + name + "</name><password>" + password + "</password>";
}

QKLMessageHolder connect(Client& client, const std::string& information)
{
    return client.call({}, "<connect><connection_info>" + information + "</connection_info></connect>");
}

// Returns the id under which the client can then address and close the link.
std::string open(Client& client, const std::string& information)
{
    return valueAt(connect(client, information), "/data/system/id");
}

int close(Client& client, const std::string& connection)
{
    return errorCode(client.call({}, "<close><id>" + connection + "</id></close>"));
}

// Builds a request for the agent at the far end of a link. The body is made for `target`, which is
// also noted under dst/target for that agent, and the destination is then replaced by the link.
// Without that last step the nearer agent would look for the target itself. An empty target leaves
// out dst/target and addresses the far agent.
QKLMessageHolder through(const std::string& connection, const std::string& target, const std::string& command)
{
    auto message = request(target, command);
    if (!target.empty())
        message->root().setString(target, "dst/target");
    message->setDestination(connection);
    return message;
}

TEST(ConnectCommand, AConnectionServesItsOwnerAlone)
{
    Group group;
    group.master.addUser("ann", {Right::Control});
    group.master.addUser("bob", {Right::Control});
    group.start();
    auto ann = group.master.login("ann");
    auto bob = group.master.login("bob");

    const auto connection = open(ann, byEID(group.slave));
    const auto answer = ann.call(through(connection, "sample", "<echo><text>hi</text></echo>"));
    EXPECT_EQ(valueAt(answer, "/data/sample/echo/text"), "hi");
    // The answer names the link as its origin, not the operator at the far end.
    EXPECT_EQ(answer->origin(), connection);

    EXPECT_EQ(errorCode(bob.call(through(connection, "sample", "<echo/>"))), ErrorCode::Unauthorized);
    EXPECT_EQ(close(bob, connection), ErrorCode::Unauthorized);
    // Another login of ann may use the link, so it belongs to the user and not to one session.
    // This second client is gone at the end of the statement, and the link stays open, because it
    // was not the one that opened it.
    EXPECT_EQ(errorCode(group.master.login("ann").call(through(connection, "sample", "<echo/>"))), 0);

    // The sleep of 100 seconds is still running when the link is closed, so its final reply can
    // come only from the closing.
    const auto running = startSleeper(ann, through(connection, "sample", "<sleep><ms>100000</ms></sleep>"));
    EXPECT_EQ(close(ann, connection), 0);
    EXPECT_EQ(errorCode(ann.finalReply(running)), ErrorCode::LinkClosed);
    EXPECT_EQ(errorCode(ann.call(through(connection, "sample", "<echo/>"))), ErrorCode::TargetNotFound);
    // The link is gone, so it has no owner either. Its former owner is told the same as a stranger
    // was, while a request sent through it finds no target.
    EXPECT_EQ(close(ann, connection), ErrorCode::Unauthorized);
}

TEST(ConnectCommand, TheConnectionsOfAClientCloseWhenItLeavesOrIsClosed)
{
    Group group;
    group.master.addUser("ann", {Right::Control});
    group.start();
    auto onMaster = group.master.connect();
    auto onSlave = group.slave.connect();
    // The first request passed between the agents opens the group's own link. It has to exist
    // before the counting starts, or it would look like one that ann left behind.
    ASSERT_EQ(errorCode(onMaster.call("sample", "<echo/>", group.slave.eid())), 0);  // the group's own link stays
    const auto before = std::pair(accesserCount(onMaster), accesserCount(onSlave));

    // It hangs up, or whoever may close any connection closes it.
    for (const bool isClosed : {false, true}) {
        {
            auto ann = group.master.login("ann");
            // Five links on one client show that the agent closes everything the client opened and
            // not just the latest link.
            for (int opened = 0; opened < 5; ++opened) {
                const auto connection = open(ann, byEID(group.slave));
                ASSERT_EQ(errorCode(ann.call(through(connection, "sample", "<echo/>"))), 0);
            }
            ASSERT_EQ(accesserCount(onSlave), before.second + 5);
            if (isClosed) {
                // A client learns its own id from the target of a reply to it. The local client on
                // the master may close any connection by such an id, and closing ann's has to take
                // her five links along.
                ASSERT_EQ(close(onMaster, ann.call("", "<ping/>")->targets().at(0)), 0);
                ASSERT_TRUE(ann.awaitClose());
            }
        }
        const auto left = std::chrono::steady_clock::now();
        // Closing goes on after the client has left, so both counts are polled until they are back
        // where they were. Looking at the master and the slave together catches a link that is
        // closed at one end only.
        EXPECT_TRUE(eventually([&] { return std::pair(accesserCount(onMaster), accesserCount(onSlave)) == before; }))
            << (isClosed ? "closed" : "hung up");
        using std::chrono::milliseconds;
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - left);
        if (!isClosed)
            RecordProperty("closed_after_ms", static_cast<int>(took.count()));
    }
}

TEST(ConnectCommand, OneOpenedOnASlaveThroughItsMasterClosesWhenTheClientLeaves)
{
    Group group;
    group.slave.addUser("root", {"--full-access"});
    group.start();
    auto onSlave = group.slave.connect();
    auto observer = group.master.connect();
    ASSERT_EQ(errorCode(observer.call("sample", "<echo/>", group.slave.eid())), 0);  // the group's own link stays
    const auto before = accesserCount(onSlave);

    {
        auto client = group.master.connect();
        // The variable hides the function of the same name within its own initializer, hence the
        // qualified call.
        auto request = QKL::Test::request(
            {}, "<connect><connection_info>" + byAddress(group.slave) + asUser("root") + "</connection_info></connect>",
            group.slave.eid());
        const auto connection = valueAt(client.call(std::move(request)), "/data/system/id");
        ASSERT_FALSE(connection.empty());
        // The link was opened by the slave, on an order that came through the master. Leaving this
        // block disconnects the client from the master, and the slave has to hear of that to close
        // the link.
        ASSERT_GT(accesserCount(onSlave), before);
    }
    EXPECT_TRUE(eventually([&] { return accesserCount(onSlave) == before; }));
}

TEST(ConnectCommand, OnlyAPasswordOfItsOwnChangesWhoTheClientIs)
{
    Group group;
    for (Agent* agent : {&group.master, &group.slave}) {
        agent->addUser("ann", {Right::Control});
        agent->addUser("root", {"--full-access"});
    }
    group.start();
    // Whoever the far agent takes the client for decides whether it may read the configuration,
    // which ann may not and root may. With an eid the client remains ann, even if a login for root
    // is added. With an address, the login given there counts: the right password makes the client
    // root, and a wrong one ends the link, which shows in the answer to the command sent through
    // it.
    const struct {
        const Agent& from;
        std::string information;
        int expected;
    } cases[] = {
        {group.master, byEID(group.slave), ErrorCode::Unauthorized},
        {group.master, byEID(group.slave) + asUser("root", "ignored"), ErrorCode::Unauthorized},
        {group.slave, byEID(group.master), ErrorCode::Unauthorized},
        {group.slave, byAddress(group.master), ErrorCode::Unauthorized},
        {group.master, byAddress(group.slave) + asUser("root"), 0},
        {group.master, byAddress(group.slave) + asUser("root", "wrong"), ErrorCode::LinkClosed},
    };
    for (const auto& c : cases) {
        auto ann = c.from.login("ann");
        const auto connection = open(ann, c.information);
        EXPECT_EQ(errorCode(ann.call(through(connection, {}, "<get_configuration/>"))), c.expected) << c.information;
    }
}

// Both users have the same right on the master. Only bob has an account on the slave, with the
// right to view alerts, so the difference in the outcome is due to the slave's rights.
TEST(ConnectCommand, ShowsNoEventsThatTheClientWouldNotSeeThereItself)
{
    const std::string name = "<name>alerts_subscription</name>";
    Group group;
    group.master.addUser("ann", {Right::Control});
    group.master.addUser("bob", {Right::Control});
    group.slave.addUser("bob", {Right::ViewAlerts});
    group.start();
    const auto subscribe = [&](Client& client, const std::string& names) {
        const auto connection = open(client, byEID(group.slave));
        return errorCode(client.call(through(connection, {}, "<subscribe>" + names + "</subscribe>")));
    };

    auto ann = group.master.login("ann");
    auto bob = group.master.login("bob");
    EXPECT_EQ(subscribe(ann, name), ErrorCode::Unauthorized);
    EXPECT_EQ(subscribe(ann, "<name>event_subscription</name>"), ErrorCode::Unauthorized);
    ASSERT_EQ(subscribe(bob, name), 0);
    // The event is raised by a client of the slave itself, so bob can receive it only through his
    // link.
    group.slave.connect().call("sample", "<raise>" + name + "</raise>");
    EXPECT_TRUE(hasFlag(*bob.receive(), Flag::Event));
}

TEST(ConnectCommand, AConnectThatFailsLeavesNothingBehind)
{
    Agent agent;
    agent.addUser("ann", {Right::Control});
    auto ann = agent.login("ann");
    const auto before = accesserCount(ann);
    const std::string opened = open(ann, byAddress(agent) + asUser("ann"));
    const std::string address = "127.0.0.1";  // a link's id is its address and a number
    ASSERT_THAT(opened, testing::StartsWith(address));
    const long number = std::stol(opened.substr(address.size()));
    ASSERT_EQ(close(ann, opened), 0);

    // Each of these is given the next id, and fails before or while it connects.
    const std::string failing[] = {byAddress(agent), "<protocol>pigeon</protocol><address>127.0.0.1</address>",
                                   "<address>127.0.0.1</address><port>1</port>" + asUser("ann")};
    for (const auto& information : failing)
        connect(ann, information);
    // An id without an owner is refused as Unauthorized. Getting that for each of the three
    // numbers means that the agent has forgotten the attempt, which may take a moment if it failed
    // while connecting.
    for (long next = number + 1; next <= number + std::ssize(failing); ++next) {
        const auto id = address + std::to_string(next);
        EXPECT_TRUE(eventually([&] { return close(ann, id) == ErrorCode::Unauthorized; })) << id;
    }
    EXPECT_TRUE(eventually([&] { return accesserCount(ann) == before; }));
}

TEST(ConnectCommand, RefusesWhatCannotOrMustNotBeOpened)
{
    Agent agent;
    agent.addUser("ann", {Right::Control});
    agent.addUser("bob");
    auto ann = agent.login("ann");
    const std::string login = asUser("ann");
    // The first address is an eid with its last character cut off, so it is not recognized as one.
    // The case with a port alone lacks an address. The one for NamedPipe names the agent's real
    // socket and has a valid login, yet is refused, because a remote user must not get in by the
    // local way.
    const struct {
        std::string information;
        int expected;
    } cases[] = {
        {"<address>" + agent.eid().substr(0, 35) + "</address>" + login, 422},
        {"<address>qkclient</address>" + login, 422},
        {"<address/>" + login, 422},
        {"<port>1</port>", -5},
        {byAddress(agent), 422},  // nothing to log in with
        {"<protocol>pigeon</protocol><address>loft</address>" + login, 422},
        {"<protocol>agent</protocol><address>nobody</address>", 421},
        {"<protocol>NamedPipe</protocol><address>" + agent.socket() + "</address>" + login, ErrorCode::Unauthorized},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorCode(connect(ann, c.information)), c.expected) << c.information;
    EXPECT_EQ(close(ann, agent.eid().substr(0, 35) + "1"), ErrorCode::Unauthorized) << "a refused id has no owner";

    // Bob has no rights, so a valid login for ann in his request does not help him.
    auto bob = agent.login("bob");
    EXPECT_EQ(errorCode(connect(bob, byAddress(agent) + login)), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(ann.call({}, "<close/>")), ErrorCode::InvalidPacket);
    auto local = agent.connect();
    // A local client may close any connection and is therefore told that this one does not exist,
    // where ann would get Unauthorized.
    EXPECT_EQ(close(local, "nothing"), 421);
}

}  // namespace
}  // namespace QKL::Test
