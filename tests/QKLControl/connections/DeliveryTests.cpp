/*
 * Plays the director towards a connection that is already logged in, and checks what it lets
 * through to the client, when it closes and what it reports back to the owner. Tests usually set a
 * configuration, log in, deliver a packet and then inspect the inbox, the closed flag and the
 * owner's queue. The last ones keep hold of the connection object itself, to send past the socket
 * or to look at it after its end.
 */
#include "ConnectionFixture.h"
#include "QKLEnvironment/QKLVocabulary.h"

namespace QKL::Test {
namespace {

using Delivery = ConnectionTest;

// The EID that the tokens below are bound to; THEIRS stands for one that they have no entry for.
const std::string MINE = "00000000-0000-4000-8000-000000000002";
const std::string THEIRS = "00000000-0000-4000-8000-000000000003";
const std::string OWNER_OF_MINE = "user:ann env:2:" + MINE + ":0";

// Puts each EID at data/event_data/eid within its event, the path that the vocabulary below names
// and that the test reads back. Several EIDs give one packet with several events.
std::string eventsAbout(const std::vector<std::string>& eids)
{
    std::string events;
    for (const auto& eid : eids)
        events += element("event", element("data", element("event_data", element("eid", eid))));
    return element("data", events);
}

TEST_F(Delivery, ClientSeesOnlyTheEventsThatItHasRightsOn)
{
    // The ID of a parameter is matched with the target of a packet. "backups" lists two operations
    // and needs both: right:3 alone shows nothing, right:3 with right:4 shows the event. An entry
    // without path and operation opens env_config_subscription to anyone, but
    // configuration_subscription still asks for right:6.
    root.write("etc/reveded.voc.windows", R"(<data><category><id>subscriptions</id>
        <parameter><id>backups</id><path>data/event_data/eid</path><operation>3</operation><operation>4</operation></parameter>
        <parameter><id>env_config_subscription</id></parameter>
        <parameter><id>configuration_subscription</id></parameter>
        <parameter><id>client</id><path>data/event_data/eid</path><operation>3</operation></parameter>
    </category></data>)");
    // Comes after the write, so that a vocabulary cached earlier does not stand in for this file.
    finiVocCache();

    using EIDs = std::vector<std::string>;
    // With several targets, the strictest decides: event_subscription alone shows THEIRS to a
    // plain user, but not together with env_status_subscription. Events are removed one by one, so
    // THEIRS and MINE leave MINE. A value that is no EID, however, hides the whole packet from a
    // token with limited rights, even the event about MINE beside it.
    const struct {
        std::string token;
        EIDs targets, events, visible;
    } cases[] = {
        {OWNER_OF_MINE, {"env_status_subscription"}, {THEIRS, MINE}, {MINE}},
        {OWNER_OF_MINE, {"event_subscription", "env_status_subscription"}, {THEIRS}, {}},
        {OWNER_OF_MINE, {"alerts_subscription", "env_status_subscription"}, {MINE}, {MINE}},
        {OWNER_OF_MINE, {"env_status_subscription"}, {MINE, "no eid"}, {}},
        {"user:ann right:23", {"env_status_subscription"}, {THEIRS, "no eid"}, {THEIRS, "no eid"}},
        {"user:ann right:23", {"alerts_subscription"}, {THEIRS}, {}},
        {"user:ann", {"event_subscription"}, {THEIRS}, {THEIRS}},
        // What the vocabulary adds and takes away.
        {"user:ann right:3", {"backups"}, {THEIRS}, {}},
        {"user:ann right:3 right:4", {"backups"}, {THEIRS}, {THEIRS}},
        {"user:ann", {"env_config_subscription"}, {THEIRS}, {THEIRS}},
        {"user:ann right:23", {"env_status_subscription", "configuration_subscription"}, {MINE}, {}},
        {"user:ann right:6", {"configuration_subscription"}, {MINE}, {MINE}},
        // A filter named like the client holds also for what is addressed to the client alone.
        {"user:ann", {"client"}, {THEIRS}, {}},
        {"user:ann right:3", {"client"}, {THEIRS}, {THEIRS}},
    };
    for (const auto& c : cases) {
        std::string targets;
        for (const auto& target : c.targets)
            targets += element("target", target);
        logIn(c.token);
        deliver(packet("1", targets + eventsAbout(c.events), "flags='32'"));

        EIDs visible;
        for (const auto& message : inbox) {
            for (const auto event : message->body().children())
                visible.emplace_back(event.value("data/event_data/eid").value());
        }
        EXPECT_EQ(visible, c.visible) << c.token << " gets " << targets;
        // A packet whose events are all hidden is not sent at all, rather than sent empty.
        EXPECT_EQ(inbox.size(), c.visible.empty() ? 0u : 1u);
    }
}

TEST_F(Delivery, RequestsNeverReachAClient)
{
    logIn(OWNER_OF_MINE);
    // Flags 2 and 34 = 32 + 2 both contain the request bit, so neither packet may arrive. That the
    // first thing the client reads has ID 3 proves it.
    deliver(packet("1", "<target>client</target><data/>", "flags='2'"));
    deliver(packet("2", "<target>env_status_subscription</target>" + eventsAbout({MINE}), "flags='34'"));
    // Written by hand, as packet() always sets a version. Without one the client gets the current
    // version, while 30003 below is kept.
    deliver("<packet id='3'><target>client</target><data/></packet>");
    deliver("<packet id='4' version='30003'><target>client</target><data/></packet>");
    const auto reply = atClient();
    EXPECT_EQ(reply->id(), "3");
    EXPECT_EQ(reply->version(), Version::Current);
    EXPECT_EQ(atClient()->version(), 30003) << "a version that is set stays";
}

TEST_F(Delivery, OldMasterIsDisconnectedOnlyByAConfigurationFromSomebodyWhoMayConfigure)
{
    // Has the entries of an agent and of full access, with the EID that configure() names as
    // master.
    const std::string master = "env:4:" + MINE + ":0 role:1 role:5:" + MINE;
    const struct {
        std::string peer, sender;
        bool disconnected;
    } cases[] = {
        {master, "", true},
        {master, element("security_token", "user:ann right:7"), true},
        {master, element("security_token", "user:ann right:6"), false},
        {master, element("security_token", "unreadable"), false},
        {"user:ann", "", false},
    };
    configure(element("master", MINE));
    for (const auto& c : cases) {
        // Starts over each time, since a case may have closed the connection.
        logIn(c.peer);
        deliver(packet("1", c.sender + systemData(element("configuration", element("master", THEIRS))), "flags='2'"));
        EXPECT_EQ(closed, c.disconnected) << c.peer << " from " << c.sender;
        // The configuration itself is not passed on to the peer, whether or not it ends the
        // connection.
        EXPECT_TRUE(inbox.empty());
    }
}

TEST_F(Delivery, AConfigurationAddressedToTheConnectionIsAnsweredAlsoWhenItEndsIt)
{
    const std::string master = "env:4:" + MINE + ":0 role:1 role:5:" + MINE;
    const struct {
        std::string peer, newMaster;
        bool disconnected;
    } cases[] = {
        {master, THEIRS, true},
        {master, MINE, false},
    };
    configure(element("master", MINE));
    for (const auto& c : cases) {
        logIn(master);
        deliver(packet("1",
                       "<origin>ann</origin><target>client</target>" +
                           systemData(element("configuration", element("master", c.newMaster))),
                       "flags='2'"));
        EXPECT_EQ(closed, c.disconnected) << c.newMaster;
        // logIn() has already taken the login request, so the one message here is the reply.
        ASSERT_EQ(owner->received.size(), 1u) << c.newMaster;
        const auto reply = takeFirst(owner->received, "owner");
        EXPECT_EQ(reply->id(), "1");
        // The reply goes back to the origin of the request.
        EXPECT_EQ(reply->destination(), "ann");
        EXPECT_TRUE(reply->root().contains("data/ok")) << reply->text();
        EXPECT_TRUE(inbox.empty());
    }
}

TEST_F(Delivery, ARequestForAConnectionThatEndsBeforeItArrivesIsRefused)
{
    const std::string master = "env:4:" + MINE + ":0 role:1 role:5:" + MINE;
    // Builds a new message for every call, because send() takes over the one it gets.
    const auto request = [] {
        return fromXml(packet("named", "<origin>ann</origin><target>client</target><data/>", "flags='2'")).release();
    };
    const auto endClient = [&] { accesser->terminate(nullptr, nullptr); };
    const auto dropMaster = [&] {
        // Sent directly and not with deliver(), which would settle the loop and end the connection
        // before the named request is sent. This way both wait in the queue together.
        accesser->send(
            fromXml(packet("1", systemData(element("configuration", element("master", THEIRS))), "flags='2'"))
                .release());
    };
    const struct {
        // What happens right before and right after the request is sent, with no turn of the loop
        // in between.
        std::string how;
        std::function<void()> before, after;
    } cases[] = {
        {"the client has ended", endClient, [] {}},
        {"the client ends meanwhile", [] {}, endClient},
        {"a configuration ahead of it ends the connection", dropMaster, [] {}},
    };
    configure(element("master", MINE));
    for (const auto& c : cases) {
        logIn(master);
        c.before();
        // If send() takes the message, the owner must later hear of exactly one refusal. If it
        // returns false, the caller knows already, and an event as well would answer the request
        // twice.
        const bool taken = accesser->send(request());
        c.after();
        settle();

        // Refused at once or later: either way the agent answers it, as the connection no longer can.
        using Events = decltype(owner->events);
        const Events refused{{"named", RequestEvent::Refused}};
        EXPECT_EQ(owner->events, taken ? refused : Events()) << c.how;
        EXPECT_TRUE(owner->received.empty()) << c.how;
        EXPECT_TRUE(owner->disconnected) << c.how;
    }
}

/// Hands the test the connection that it makes.
class KeepingFactory : public QKLOperatorConnectionFactoryT<QKLNamedPipeInOperatorConnectionPrototype> {
public:
    KeepingFactory() : QKLOperatorConnectionFactoryT("client") {}
    Ref<QKLOperatorPrototype> newOperator() override
    {
        // Assigns and returns in one step, so the test and the accesser share the same connection.
        return made = newConnection<QKLNamedPipeInOperatorConnectionPrototype>();
    }

    // Keeps the connection alive after it disconnects, so that a test can still question it.
    Ref<QKLOperatorConnectionPrototype> made;
};

TEST_F(Delivery, RequestThatTheAccesserRefusesIsAnsweredBusy)
{
    const auto factory = makeRef<KeepingFactory>();
    connect(factory, makeRef<QKLNamedPipePrototype>());
    write(packet("0", ECHO_REQUEST));
    // No login is written on this local pipe: the first request alone makes the connection ask the
    // owner for a session.
    grant(*atOwner(), makeSession("user:local role:1"));
    // This connect() does not take the greeting, and request 0 has reached the owner by now. Both
    // queues must be empty for the counts below.
    inbox.clear();
    owner->received.clear();

    // The queue holds 64, and the loop gets no turn to empty it.
    for (int i = 0; i < 64; ++i)
        factory->made->send(fromXml(packet("taken", ECHO_REQUEST)).release());
    factory->made->send(fromXml(packet("plain", ECHO_REQUEST)).release());
    // The 66th message, refused like the 65th. It names a source behind the client, and the
    // refusal must carry that as its destination, or it could not find its way back to "far".
    factory->made->send(fromXml(packet("relayed", "<src><target>far</target></src>" + ECHO_REQUEST)).release());

    for (const std::string id : {"plain", "relayed"}) {
        const auto reply = atClient();
        EXPECT_EQ(reply->id(), id);
        EXPECT_EQ(valueAt(*reply, "/data/error/code"), "305");
        EXPECT_EQ(valueAt(*reply, "/dst/target"), id == "relayed" ? "far" : "(missing)");
    }
    // The refusals did not push out anything that was queued before them.
    EXPECT_EQ(owner->received.size(), 64u);
}

TEST_F(Delivery, DisconnectedConnectionLeavesTheAuditor)
{
    const auto factory = makeRef<KeepingFactory>();
    connect(factory, makeRef<QKLNamedPipePrototype>());
    // True as long as somebody listens, which here is the connection.
    EXPECT_TRUE(QKLAuditor::get().raise({}));

    accesser->terminate(nullptr, nullptr);
    settle();
    EXPECT_TRUE(closed);
    // The factory still holds the connection, so the false result below comes from its leaving on
    // disconnect and not from its destruction.
    EXPECT_FALSE(factory->made->getAccesser());
    EXPECT_FALSE(QKLAuditor::get().raise({}));
}

}  // namespace
}  // namespace QKL::Test
