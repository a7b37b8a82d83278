// Requests and events between real agents: a master, its slave, and an agent in a child environment of the slave.
#include "QKLCommon/QKLFiles.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLCore/QKLGUID.h"
#include "QKLEnvironment/QKLEID.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLToken.h"
#include "support/Group.h"
#include "support/PeerSocket.h"

#include <gmock/gmock.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace QKL::Test {
namespace {

using testing::HasSubstr;

// The log level for Agent::start at which a test can look for the line an agent writes on reading
// a packet. The test with the unknown certificate looks for that line in one log and for its
// absence in the other.
constexpr int EVERY_PACKET = 6;

void subscribe(Client& client, const std::string& name)
{
    // A failed ASSERT in a helper returns from the helper alone, so the calling test runs on and
    // the failure is reported with it.
    ASSERT_EQ(errorCode(client.call({}, "<subscribe><name>" + name + "</name></subscribe>")), 0);
}

// The event is raised by the sample plugin of the agent that the host leads to. With no host that
// is the agent the client is connected to, with "master" it is the master of that agent.
void raise(Client& client, const std::string& name, const std::string& host = {})
{
    ASSERT_EQ(errorCode(client.call("sample", "<raise><name>" + name + "</name></raise>", host)), 0);
}

// Takes whatever message comes next and does not skip others. The tests rely on this: an event
// that should not have come shows up here in place of the name they expect.
std::string nextEvent(Client& client)
{
    return valueAt(client.receive(), "/data/event/name");
}

/// The agent of a child environment, which the test plays by hand on the environment's socket.
class FakeChild {
public:
    explicit FakeChild(const std::string& socketPath) : m_socket(socketPath, "child") {}

    /// Takes the parent's link, and greets it.
    void accept(const std::string& eid)
    {
        // The parent's connection has to be there before the greeting can be written, so a test
        // calls this after something has made the parent open the link, such as a request for the
        // child.
        m_socket.accept();
        send("<packet><target>agent</target><data><eid>" + eid + "</eid></data></packet>");
    }

    // The pipe hands out a raw pointer, which goes into a holder at once. A read that fails ends
    // in require, so callers need not test the result for null.
    QKLMessageHolder receive()
    {
        QKLMessage* message = nullptr;
        m_socket.require(m_socket.pipe().readMessage(message) == 0, "gets nothing");
        return QKLMessageHolder(message);
    }

    void send(QKLMessageHolder message) { m_socket.send(std::move(message)); }
    // Takes packets as raw text, so that a test can send what no well-behaved agent would build.
    void send(const std::string& packet) { m_socket.send(packet); }

private:
    PeerSocket m_socket;
};

/// Passes the connections to its port on to another one on 127.0.0.1. Once frozen, it passes nothing more over those
/// that it has, and closes none of them: their callers still see them open, but they lead nowhere.
class Relay {
public:
    // Binding to port 0 lets the system choose a free port, and getsockname reads it back for
    // port(). The socket listens before the thread starts, so a caller that connects early waits
    // in the backlog. All that can throw here comes before the thread exists, which leaves nothing
    // to join.
    explicit Relay(int target) : m_target(target), m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (bind(m_listener.getHandle(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_listener.getHandle(), 8) != 0 ||
            getsockname(m_listener.getHandle(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("the relay cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // The thread holds a pointer to this object, so the object must stay where it is.
    Relay(const Relay&) = delete;
    ~Relay()
    {
        // The thread looks at this flag once a round, and a quiet round lasts at most 20 ms, so
        // the join is short. The thread closes the pairs itself before it ends, and the listener
        // goes only after the join.
        m_ending = true;
        m_thread.join();
    }

    int port() const { return m_port; }
    /// Returns once nothing more is passed over the connections that there are.
    void freeze()
    {
        // The flag works as a question and its answer: this sets it, and the thread clears it
        // between two rounds. Once it reads false, the last round of passing is over, and the next
        // round leaves out the pairs there were. Connections accepted later are passed on as
        // usual, which is how a restarted agent can be reached through the same port.
        m_freezing = true;
        while (m_freezing)
            std::this_thread::yield();
    }

private:
    // The near end is the accepted caller, the far end the connection to the target port. A frozen
    // pair is no longer polled, but both its descriptors stay open until run() ends.
    struct Pair {
        int near;
        int far;
        bool frozen = false;
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    // The pairs are local to this thread, so they need no lock. Other threads reach it through the
    // two atomic flags alone.
    void run()
    {
        std::list<Pair> pairs;
        while (!m_ending) {
            // The exchange reads and clears the flag in one step. The pairs are marked before the
            // poll list is built below, so freeze() may return as soon as the flag is cleared:
            // nothing is read from these pairs any more.
            if (m_freezing.exchange(false)) {
                for (Pair& pair : pairs)
                    pair.frozen = true;
            }
            std::vector<pollfd> watched{{m_listener.getHandle(), POLLIN, 0}};
            // Runs one place behind watched, whose first entry is the listener. With two live
            // pairs there are four ways, and way 2, from the near end of the second pair, has its
            // result in watched[3].
            std::vector<std::pair<int, int>> ways;  // from, to
            for (const Pair& pair : pairs) {
                if (pair.frozen)
                    continue;
                // Each pair is watched in both directions, as either side may speak first.
                for (const auto& [from, to] : {std::pair(pair.near, pair.far), std::pair(pair.far, pair.near)}) {
                    watched.push_back({from, POLLIN, 0});
                    ways.emplace_back(from, to);
                }
            }
            // Short, so that freezing and ending take effect soon.
            if (poll(watched.data(), watched.size(), 20) <= 0)
                continue;
            // Appending a pair here leaves watched and ways as they are, so the loop below still
            // matches them. The new pair is polled from the next round on.
            if (watched[0].revents & POLLIN)
                pairs.push_back(accepted());
            for (std::size_t way = 0; way < ways.size(); ++way) {
                // Any event counts, not just POLLIN: a hang-up or an error has to reach pass()
                // too, where the read finds the end of the stream.
                if (watched[way + 1].revents != 0)
                    pass(ways[way].first, ways[way].second);
            }
        }
        for (const Pair& pair : pairs) {
            ::close(pair.near);
            ::close(pair.far);
        }
    }

    static void pass(int from, int to)
    {
        char buffer[1 << 16];
        const auto count = ::read(from, buffer, sizeof buffer);
        // At the end of the stream only the writing half of the other side is shut, so that side
        // learns of the end while its own data can still flow back.
        if (count <= 0)
            ::shutdown(to, SHUT_WR);
        // A write may take less than it is given, so the rest is offered again until the whole
        // buffer has gone out. After an end of stream or an error the loop does not run at all.
        for (ssize_t written = 0; count > 0 && written < count;) {
            const auto more = ::write(to, buffer + written, count - written);
            if (more <= 0)
                return;
            written += more;
        }
    }

    // Runs on the relay's thread when poll has reported a waiting caller, so accept4 does not hold
    // up the other pairs.
    Pair accepted() const
    {
        Pair pair{accept4(m_listener.getHandle(), nullptr, nullptr, SOCK_CLOEXEC),
                  ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        const sockaddr_in target = loopback(m_target);
        if (connect(pair.far, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
            pair.frozen = true;  // the caller waits in vain, as it would for a host that is gone
        return pair;
    }

    const int m_target;
    QKLHandle m_listener;
    int m_port = 0;
    // Set by freeze() and cleared by the thread, which thereby confirms it.
    std::atomic<bool> m_freezing = false;
    std::atomic<bool> m_ending = false;
    // Assigned in the constructor's body, when every other member already has its value, since
    // run() uses them from its first round.
    std::thread m_thread;
};

TEST(Group, ProgressAndAnswersFindTheirWayBack)
{
    GroupWithChild group;
    group.start();
    // The four roads are down to the slave, up to the master, from the slave into its child, and
    // from the master through the slave into that child. The last takes two hops, so its replies
    // must find their way back over both.
    const struct {
        const Agent& from;
        std::string host;
        const Agent& to;
    } cases[] = {
        {group.master, group.slave.eid(), group.slave},
        {group.slave, "master", group.master},
        {group.slave, group.child.eid(), group.child},
        {group.master, group.child.eid(), group.child},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.eid() + " to " + c.host);
        auto client = c.from.connect();
        const auto id = startSleeper(client, c.host, 0);
        EXPECT_EQ(valueAt(client.finalReply(id), "/data/sample/ok"), "");
        EXPECT_EQ(valueAt(client.call({}, "<get_eid/>", c.host), "/data/system/eid"), c.to.eid());
        EXPECT_EQ(errorCode(client.call("nobody", "<echo/>", c.host)), ErrorCode::TargetNotFound);

        // A pooled operator's sub-request is answered to the very instance that waits for it.
        const auto relayed = client.call("sample", "<relay><to>sample</to><host>" + c.host + "</host></relay>");
        EXPECT_EQ(valueAt(relayed, "/data/sample/ok"), "");
    }
}

TEST(Group, TheClientsOwnTokenDecidesOnMasterAndSlave)
{
    // The rights are crossed: ann may ping on the master only, bob on the slave only. An answer
    // given by the rights on the wrong agent would therefore turn each of these results round.
    Group group;
    group.master.addUser("ann", {Right::Ping});
    group.master.addUser("bob");
    group.slave.addUser("ann");
    group.slave.addUser("bob", {Right::Ping});
    group.start();

    EXPECT_EQ(errorCode(group.master.login("ann").call({}, "<ping/>", group.slave.eid())), ErrorCode::Unauthorized);
    auto bob = group.master.login("bob");
    EXPECT_EQ(errorCode(bob.call({}, "<ping/>", group.slave.eid())), 0);
    // Here the destination is written into the message itself instead of being passed as a host.
    // The request must be judged as bob's and refused, though it travels over the link that the
    // master has with the slave.
    auto forTheMastersSession = request({}, "<generate_pass/>");
    forTheMastersSession->setDestination(group.slave.eid());
    EXPECT_EQ(errorCode(bob.call(std::move(forTheMastersSession))), ErrorCode::Unauthorized);

    EXPECT_EQ(errorCode(group.slave.login("ann").call({}, "<ping/>", "master")), 0);
    EXPECT_EQ(errorCode(group.slave.login("bob").call({}, "<ping/>", "master")), ErrorCode::Unauthorized);
}

TEST(Group, AChildIsEnteredWithItsRightAndAsItsPrincipal)
{
    GroupWithChild group;
    group.master.addUser("ann");
    // The right to enter the child is held on the slave, its parent, and ann's account on the
    // master has no rights. Her request comes by way of the master, and it is still the slave's
    // account that counts.
    group.slave.addUser("ann", {Right::EnterEnvironment});
    group.slave.addUser("bob");
    group.start();
    const std::string child = group.child.eid();

    // The principal has every right there, but not full access.
    auto ann = group.master.login("ann");
    EXPECT_EQ(valueAt(ann.call({}, "<get_configuration/>", child), "/data/system/configuration/eid"), child);
    EXPECT_EQ(errorCode(ann.call({}, "<close><id>sample</id></close>", child)), ErrorCode::Unauthorized);

    auto bob = group.slave.login("bob");
    EXPECT_EQ(errorCode(bob.call("sample", "<echo/>", child)), ErrorCode::Unauthorized);
    // Names both the child as destination and a target of its own in dst/target, set by hand. Bob
    // has no right to enter, so this must be refused just like the plain request above.
    auto pastTheCheck = request("sample", "<echo/>");
    pastTheCheck->setDestination(child);
    pastTheCheck->root().setString("sample", "dst/target");
    EXPECT_EQ(errorCode(bob.call(std::move(pastTheCheck))), ErrorCode::Unauthorized);
}

/// A parent whose child environment a fake agent plays, and a client's echo for the child that the fake has taken.
struct ChildWithARequest {
    Agent parent{Agent::Stopped};
    const std::string child = QKLEID::generate().toString();
    const std::string socket = parent.root() / "run/child.sock";
    FakeChild fake{socket};
    Client client = startAndConnect();
    const std::string asked = client.send(request("sample", "<echo/>", child));
    QKLMessageHolder echo = takeRequest();

private:
    Client startAndConnect()
    {
        // The parent was created stopped so that the environment, with the socket the fake already
        // holds, is in its configuration when it starts.
        parent.root().write("etc/environments.xml", "<data>" + environment(child, parent.eid(), socket) + "</data>");
        parent.start();
        return parent.connect();
    }

    QKLMessageHolder takeRequest()
    {
        // The client's echo has been sent by now, so there is a request under way to the child
        // when the fake takes the link and reads it.
        fake.accept(child);
        return fake.receive();
    }
};

TEST(Group, AChildCannotCommandItsParent)
{
    ChildWithARequest at;
    // It would run under the parent's own token.
    at.fake.send("<packet><data><system><close><id>sample</id></close><subscribe><name>smuggled</name></subscribe>"
                 "</system></data></packet>");
    at.echo->setOrigin("qkclient1");
    auto reply = makeReply(*at.echo, "sample");
    reply->body().append("sample/echo");
    at.fake.send(std::move(reply));

    EXPECT_EQ(valueAt(at.client.finalReply(at.asked), "/data/sample/echo"), "");
    EXPECT_EQ(errorCode(at.client.call("sample", "<echo/>")), 0);
    EXPECT_THAT(at.parent.log(), testing::Not(HasSubstr("smuggled")));
}

TEST(Group, AChildCannotOpenAStreamOnTheConnectionOfAClientThatAskedIt)
{
    ChildWithARequest at;
    // The request carries the targets it came through as its source. The last of them stands for
    // the client's connection, and the name of the stream's socket is built from it.
    const auto wayBack = at.echo->root().child(Tag::Src)->values(Tag::Target);
    ASSERT_FALSE(wayBack.empty());
    const std::string stream = at.parent.root() / ("run/stream-" + wayBack.back());

    // On its way back the message comes to the client's connection as a command for its files, with no token or with
    // whatever token the child wrote into it.
    for (const bool withToken : {false, true}) {
        auto command = makeReply(*at.echo, "sample");
        auto destination = command->root().childOrAppend(Tag::Dst);
        // The targets that makeReply filled in are replaced, so the message goes to file_transfer
        // with the client's connection as the second step, and not to whoever waits for the echo.
        destination.removeChild(Tag::Target);
        destination.appendValues(Tag::Target, std::vector<std::string>{"file_transfer", wayBack.back()});
        command->body().append("create_socket").setInt(1, Tag::Type);
        if (withToken)
            command->root().setString(QKLToken::getAgentToken().text(), Tag::SecurityToken);
        at.fake.send(std::move(command));
    }
    // The true reply comes after both commands on the link, so once it is with the client, a
    // stream that was going to be opened would be there to be found.
    auto reply = makeReply(*at.echo, "sample");
    reply->body().append("sample/echo");
    at.fake.send(std::move(reply));

    EXPECT_EQ(errorCode(at.client.finalReply(at.asked)), 0);
    EXPECT_FALSE(fentryExists(stream));
}

TEST(Group, AChildCannotFillTheQueueOfABusySingleInstanceThatAskedIt)
{
    Agent parent(Agent::Stopped);
    parent.addPlugin(QKL_CALLER_PLUGIN);
    const std::string child = QKLEID::generate().toString();
    const std::string socket = parent.root() / "run/child.sock";
    parent.root().write("etc/environments.xml", "<data>" + environment(child, parent.eid(), socket) + "</data>");
    FakeChild fake(socket);
    parent.start();
    auto client = parent.connect();
    // As the child's agent answers, to whom the link itself is the requester.
    const auto answerTo = [](const QKLMessage& request) {
        // Works on a clone, because setting the origin changes the message and the same echo
        // serves as the pattern for all 500 forged answers and for the true one at the end.
        const QKLMessageHolder asked(request.clone());
        asked->setOrigin("parent");
        auto answer = makeReply(*asked, "sample");
        answer->root().child(Tag::Dst)->removeChild(Tag::Host);
        answer->body().append("sample/echo");
        return answer;
    };

    const auto asked =
        client.send(request("lone_caller", "<ask><way>async</way><host>" + child +
                                               "</host><to>sample</to><command><echo/></command></ask>"));
    fake.accept(child);
    const auto echo = fake.receive();
    // Occupies the single instance, which does not read its queue meanwhile. The 5000 ms have to
    // outlast the forged answers, the probe and the reading of the queue's size, or the queue
    // would be emptied before it is measured.
    const auto napping = client.send(request("lone_caller", "<nap><ms>5000</ms></nap>"));
    const auto state = [&](const std::string& name) {
        return valueAt(client.call("", "<get_state><id>lone_caller</id></get_state>"), "/data/system/state/" + name);
    };
    // Two messages in processing are the open ask, which still waits for the child, and the nap.
    // Without this wait the forged answers could come while the instance still reads.
    ASSERT_TRUE(eventually([&] { return state("processing_message_size") == "2"; })) << "the nap is on its way";

    // Answers to requests that the instance never made, while it does not read.
    for (int count = 0; count < 500; ++count) {
        auto forged = answerTo(*echo);
        // A fresh id matches no request of the instance, so these are answers nobody asked for.
        forged->setID(generateID());
        fake.send(std::move(forged));
    }
    // Once the child has its answer, the parent has taken in all that came before it on the link.
    const auto probe = client.send(request("sample", "<echo/>", child));
    fake.send(answerTo(*fake.receive()));
    ASSERT_EQ(errorCode(client.finalReply(probe)), 0);

    EXPECT_LE(std::stoi(state("queue_size")), std::stoi(state("queue_limit")));
    // The true answer still has to be delivered after the flood: keeping the queue within its
    // limit must not cost the instance the reply it waits for.
    fake.send(answerTo(*echo));
    EXPECT_EQ(errorCode(client.finalReply(napping)), 0);
    EXPECT_EQ(errorCode(client.finalReply(asked)), 0);
}

TEST(Group, InternalSubscriptionsOfTheMasterReachItsSlaves)
{
    Group group;
    group.master.addUser("ann");
    group.start();
    auto raiser = group.slave.connect();
    auto local = group.master.connect();
    // The ping goes to the slave after the subscriptions made before it, so its answer shows that
    // the slave has them. Without it the events could be raised too early.
    const auto flush = [&] { local.call({}, "<ping/>", group.slave.eid()); };

    subscribe(local, "before_the_link");
    flush();
    subscribe(local, "on_the_link");
    subscribe(local, "given_up");
    local.call({}, "<unsubscribe><name>given_up</name></unsubscribe>");
    auto ann = group.master.login("ann");
    subscribe(ann, "of_a_user");
    subscribe(ann, "on_the_link");
    flush();

    // The event that both clients get is raised last. Had given_up or of_a_user been passed on, it
    // would be read ahead of on_the_link: local reads exactly before_the_link and on_the_link, and
    // ann, a user with a subscription of her own, reads on_the_link first.
    for (const char* name : {"before_the_link", "given_up", "of_a_user", "on_the_link"})
        raise(raiser, name);
    EXPECT_EQ(nextEvent(local), "before_the_link");
    EXPECT_EQ(nextEvent(local), "on_the_link");
    EXPECT_EQ(nextEvent(ann), "on_the_link");
    EXPECT_THAT(group.slave.log(), HasSubstr("Unsubscribe: given_up"));

    // What only a client that leaves wanted is given up there too; what another still wants stays.
    {
        auto leaving = group.master.connect();
        subscribe(leaving, "left_behind");
        subscribe(leaving, "on_the_link");
        flush();
    }
    EXPECT_TRUE(group.slave.awaitLog("Unsubscribe: left_behind"));
    raise(raiser, "on_the_link");
    EXPECT_EQ(nextEvent(local), "on_the_link");
}

TEST(Group, ASlaveThatStartsGetsTheMastersSubscriptionsUnasked)
{
    Group group;
    group.master.start();
    auto observer = group.master.connect();

    // The log is that of all runs, so each has a name of its own.
    for (const std::string name : {"first_run", "second_run"}) {
        // The observer subscribes while the slave is down and sends it nothing before the log is
        // checked, so the subscription can only have come with the slave's start.
        subscribe(observer, name);
        group.slave.start();
        ASSERT_TRUE(group.slave.awaitLog("Subscribe: " + name));
        auto raiser = group.slave.connect();
        raise(raiser, name);
        EXPECT_EQ(nextEvent(observer), name);

        const auto running = startSleeper(observer, group.slave.eid());
        // Leaves the slave down for the next turn, and checks that a request under way fails
        // instead of waiting for the slave's return.
        group.slave.kill();
        EXPECT_EQ(errorCode(observer.finalReply(running)), ErrorCode::LinkClosed);
    }
}

TEST(Group, TheStartOfASlaveIsAnnouncedOnce)
{
    Group group;
    group.master.start();
    auto observer = group.master.connect();
    subscribe(observer, "startup_subscription");
    subscribe(observer, "marker");

    group.slave.start();
    auto behindBothCopies = group.slave.connect();
    // The marker takes the same way up to the master after the announcement. A second announcement
    // would be read in its place, which proves the absence without waiting for some time to pass.
    raise(behindBothCopies, "marker", "master");
    EXPECT_EQ(valueAt(observer.receive(), "/data/event/eid"), group.slave.eid());
    EXPECT_EQ(nextEvent(observer), "marker");
}

TEST(Group, EveryRequestOfABurstGetsItsOwnAnswer)
{
    constexpr int BURST = 400;
    GroupWithChild group;
    group.start();
    group.master.connect().call({}, "<ping/>", group.child.eid());  // a child's queue is short until it has greeted
    // The master comes back without its former links, so a burst from it meets a link that is
    // still being made.
    group.master.restart();

    const struct {
        const Agent& from;
        std::string host;
    } roads[] = {{group.master, group.slave.eid()}, {group.slave, "master"}, {group.master, group.child.eid()}};
    for (const auto& road : roads) {
        // Both use the same ids.
        std::array clients{road.from.connect(), road.from.connect()};
        for (int number = 0; number < 2 * BURST; ++number) {
            auto echo = request("sample", formatText("<echo><number>%d</number></echo>", number), road.host);
            // Ids repeat between the two clients but not within one. Number 6 goes out from client
            // 0 and number 7 from client 1, both with id 3, and a reply given to the wrong client
            // shows by its number.
            echo->setID(std::to_string(number / 2));
            clients[number % 2].send(std::move(echo));
        }
        for (int number = 0; number < 2 * BURST; ++number) {
            const auto reply = clients[number % 2].finalReply(std::to_string(number / 2));
            ASSERT_EQ(valueAt(reply, "/data/sample/echo/number"), std::to_string(number)) << toXml(*reply);
        }
    }
}

TEST(Group, ACancelFollowsItsRequest)
{
    GroupWithChild group;
    group.master.addUser("ann", {Right::Control});
    group.slave.addUser("ann", {Right::Control, Right::EnterEnvironment});
    group.start();

    auto ann = group.master.login("ann");
    for (const auto& host : {group.slave.eid(), group.child.eid()}) {
        const auto id = startSleeper(ann, host);
        // The cancel names no host. The master has to pass it on to where the request went, to the
        // slave or through it to the child.
        EXPECT_EQ(errorCode(ann.call({}, "<cancel><message_id>" + id + "</message_id></cancel>")), 0);
        EXPECT_EQ(errorCode(ann.finalReply(id)), ErrorCode::Cancelled);
    }
}

TEST(Group, ACancelSparesAnotherClientsRequestWithTheSameId)
{
    GroupWithChild group;
    group.start();
    const std::string cancel = "<cancel><message_id>same</message_id></cancel>";

    for (const auto& host : {group.slave.eid(), group.child.eid()}) {
        SCOPED_TRACE(host);
        auto first = group.master.connect();
        auto second = group.master.connect();
        for (Client* client : {&first, &second}) {
            auto sleep = request("sample", "<sleep><ms>100000</ms></sleep>", host);
            sleep->setID("same");
            startSleeper(*client, std::move(sleep));
        }

        // Only a cancel that finds its request is answered with ok.
        const auto finds = [&](Client& client, const std::string& where) {
            return client.call({}, cancel, where)->root().contains("data/system/ok");
        };
        auto stranger = group.master.connect();
        EXPECT_FALSE(finds(stranger, group.slave.eid()));
        // The first client's cancel follows its own request. Had it hit the second one's as well,
        // the second client's cancel, sent straight to the host, would find nothing below.
        EXPECT_TRUE(finds(first, {}));
        EXPECT_EQ(errorCode(first.finalReply("same")), ErrorCode::Cancelled);
        EXPECT_TRUE(finds(second, host)) << "it still ran";
        EXPECT_EQ(errorCode(second.finalReply("same")), ErrorCode::Cancelled);
    }
}

TEST(Group, ANoticeThatAClientOfTheMasterIsGoneCancelsOnlyItsOwnRequestsInAPoolOfProgramsOnTheSlave)
{
    Group group;
    group.start();
    auto ann = group.master.connect();
    auto bob = group.master.connect();
    const auto sleep = [&](Client& client) {
        return startSleeper(client, request("sample_extern", "<sleep><ms>100000</ms></sleep>", group.slave.eid()));
    };
    const std::string anns = sleep(ann);
    const std::string bobs = sleep(bob);

    // Ann stays connected and sends the notice herself, so she can still receive the answer to her
    // cancelled request.
    EXPECT_EQ(errorCode(ann.call({}, "<broadcast><disconnected/></broadcast>", group.slave.eid())), 0);
    EXPECT_EQ(errorCode(ann.finalReply(anns)), ErrorCode::Cancelled);
    EXPECT_TRUE(
        bob.call({}, "<cancel><message_id>" + bobs + "</message_id></cancel>")->root().contains("data/system/ok"))
        << "it still ran";
    EXPECT_EQ(errorCode(bob.finalReply(bobs)), ErrorCode::Cancelled);
}

TEST(Group, WhatRanOnAKilledAgentFailsAndItsSuccessorIsReached)
{
    GroupWithChild group;
    group.start();
    auto client = group.master.connect();
    client.call({}, "<ping/>", group.slave.eid());
    // Counted when the link to the slave is already up, so the figure includes it. The check at
    // the end waits for this level, as descriptors of lost links may be closed a little later.
    const int descriptors = group.master.descriptorCount();

    for (Agent* victim : {&group.child, &group.slave}) {
        const auto id = startSleeper(client, victim->eid());
        victim->kill();
        EXPECT_EQ(errorCode(client.finalReply(id)), ErrorCode::LinkClosed);
        // A request made while the agent is down has to fail too, and the first one after its
        // restart has to succeed without a retry.
        EXPECT_EQ(errorCode(client.call("sample", "<echo/>", victim->eid())), ErrorCode::LinkClosed);
        victim->start();
        EXPECT_EQ(errorCode(client.call("sample", "<echo/>", victim->eid())), 0);
    }
    EXPECT_TRUE(eventually([&] { return group.master.descriptorCount() <= descriptors; }));
}

TEST(Group, ASlaveThatStartsAnewBehindAConnectionThatLooksOpenIsReachedAgain)
{
    Group group;
    // Declared after the group, whose slave's port it needs, and so gone before the group is.
    Relay relay(group.slave.port());
    group.master.configure([&](QKLMessageIterator data) {
        // Only the master's route to this slave is turned to the relay, and the slave keeps its
        // own port.
        for (auto route : data.child("system/configuration/routes")->children("route")) {
            if (route.value("eid") == group.slave.eid())
                route.setInt(relay.port(), "port");
        }
    });
    group.master.configure("director/configuration/default_remote/connect_timeout", "2");
    group.start();
    auto client = group.master.connect();
    // Long enough that the connection cannot have been made to an agent that starts after it.
    ASSERT_EQ(errorCode(client.call("sample", "<sleep><ms>2100</ms></sleep>", group.slave.eid())), 0);

    // From here on the killed slave's end of the connection is hidden from the master, which would
    // otherwise see it close. The restarted slave is reached only over a new connection through
    // the relay.
    relay.freeze();
    group.slave.kill();
    group.slave.start();
    EXPECT_TRUE(group.master.awaitLog("The far side has started anew"));
    EXPECT_EQ(errorCode(client.call("sample", "<echo/>", group.slave.eid())), 0);
}

TEST(Group, ALinkThatIsEndedHereAnswersWhatRunsOnIt)
{
    GroupWithChild group;
    group.start();
    auto client = group.slave.connect();

    const auto inChild = startSleeper(client, group.child.eid());
    // A changed client configuration ends the slave's link to its child, while the child itself
    // runs on. What ran there must be answered by the slave, since no answer can come over that
    // link.
    group.slave.configure("director/configuration/client/queue", "64");
    EXPECT_EQ(errorCode(client.finalReply(inChild)), ErrorCode::LinkClosed);

    const std::array running{startSleeper(client, group.child.eid()), startSleeper(client, "master")};
    group.slave.stop();
    for (const auto& id : running)
        EXPECT_EQ(errorCode(client.finalReply(id)), ErrorCode::LinkClosed);
}

TEST(Group, ASlaveThatLeavesItsGroupServesTheOldMasterNoLonger)
{
    Group group;
    group.start();
    auto client = group.master.connect();
    const auto running = startSleeper(client, group.slave.eid());
    group.slave.configure("director/configuration/client/queue", "64");
    // One request is begun before the change of configuration and one after it, so that whichever
    // link each of them runs on, leaving the group has to end both.
    const auto later = startSleeper(client, group.slave.eid());

    group.slave.configure([](QKLMessageIterator data) { data.child("system/configuration")->removeChild("master"); });
    for (const auto& id : {running, later})
        EXPECT_EQ(errorCode(client.finalReply(id)), ErrorCode::LinkClosed);
    EXPECT_THAT(group.slave.log(), HasSubstr("Disconnect master (master eid was changed from " + group.master.eid()));
}

TEST(Group, AStalledPeerHoldsUpNobodyElse)
{
    // Stalled on a link that is up, or while the link is still to shake hands.
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "linked" : "not linked yet");
        Group group;
        // The slave stays stopped while the master reads what is sent, which on a loaded machine takes longer than
        // a new link waits for the far side's first word by default.
        group.master.configure("director/configuration/default_remote/connect_timeout", "600");
        group.start();
        auto waiting = group.master.connect();
        if (linked)
            waiting.call({}, "<ping/>", group.slave.eid());
        // A stopped process keeps its sockets open but reads nothing, so the master sees a live
        // connection that takes no more data. The checks up to SIGCONT are EXPECTs, so that one
        // that fails does not leave the slave stopped.
        ASSERT_EQ(kill(group.slave.pid(), SIGSTOP), 0);

        // Far more than the sockets hold.
        const std::string large = "<echo>" + std::string(4 << 20, 'x') + "</echo>";
        std::vector<std::string> ids;
        for (int count = 0; count < 6; ++count)
            ids.push_back(waiting.send(request("sample", large, group.slave.eid())));
        EXPECT_EQ(errorCode(waiting.call("sample", "<echo/>")), 0);
        EXPECT_EQ(errorCode(group.master.connect().call("sample", "<echo/>")), 0);

        kill(group.slave.pid(), SIGCONT);
        // Nothing may have been dropped or cut short during the stall: all six are answered once
        // the slave runs again.
        for (const auto& id : ids)
            EXPECT_EQ(errorCode(waiting.finalReply(id)), 0);
    }
}

TEST(Group, AnAgentWithAnUnknownCertificateIsSentNothing)
{
    constexpr const char* PACKET_READ = " from client\n";
    for (const bool downwards : {true, false}) {
        Group group;
        for (Agent* agent : {&group.master, &group.slave}) {
            // Each agent is told to trust its own certificate alone, so each is a stranger to the
            // other. It has to be written before the agent starts.
            agent->root().write("etc/trusted.pem", *readFile(agent->certificate()));
            agent->start(EVERY_PACKET);
        }
        const Agent& caller = downwards ? group.master : group.slave;
        const Agent& stranger = downwards ? group.slave : group.master;

        EXPECT_EQ(errorCode(caller.connect().call("sample", "<echo/>", stranger.eid())), ErrorCode::LinkClosed);
        // The caller's own client makes this line appear in the caller's log. That shows the level
        // is high enough for it, and so gives meaning to its absence in the stranger's log.
        EXPECT_THAT(caller.log(), testing::AllOf(HasSubstr("certificate"), HasSubstr(PACKET_READ)));
        EXPECT_THAT(stranger.log(), testing::Not(HasSubstr(PACKET_READ)));
    }
}

TEST(Group, WithoutTheSharedSecretNoRequestGetsThrough)
{
    Group group;
    // The master knows the slave's eid but expects another secret, so the login fails in whichever
    // direction the request goes.
    group.master.root().write("etc/slaves.xml", "<data><slave><eid>" + group.slave.eid() +
                                                    "</eid><secret>another</secret></slave></data>");
    group.start();

    auto onMaster = group.master.connect();
    auto onSlave = group.slave.connect();
    // Left open while the slave asks the master, so both directions are under way before either
    // result is known.
    const auto down = onMaster.send(request("sample", "<echo/>", group.slave.eid()));
    EXPECT_EQ(errorCode(onSlave.call("sample", "<echo/>", "master")), ErrorCode::LinkClosed);
    EXPECT_EQ(errorCode(onMaster.finalReply(down)), ErrorCode::LinkClosed);
    EXPECT_THAT(group.master.log(), HasSubstr("system/login for eid " + group.slave.eid() + " returns error: 404"));

    // The list is emptied while the master runs. The slave is now not known at all, which the log
    // tells apart from the wrong secret by its error, 421 instead of 404, though the client gets
    // the same LinkClosed.
    group.master.root().write("etc/slaves.xml", "<data/>");
    EXPECT_EQ(errorCode(onMaster.call("sample", "<echo/>", group.slave.eid())), ErrorCode::LinkClosed);
    EXPECT_THAT(group.master.log(),
                HasSubstr("duplicate_session for eid " + group.slave.eid() + " returns error: 421"));
}

}  // namespace
}  // namespace QKL::Test
