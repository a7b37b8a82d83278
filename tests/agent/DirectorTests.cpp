// Rights, configuration and shut-down of a running agent.
#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Agent.h"
#include "support/Promptly.h"

#include <gmock/gmock.h>

#include <csignal>

namespace QKL::Test {
namespace {

using namespace std::chrono_literals;

constexpr const char* POOL_LIMIT = "sample/configuration/custom/normal_limit";

// Tries a real TLS connection with the agent's certificate. The pipe is dropped on return, so the
// check leaves no connection open.
bool listensOn(const Agent& agent, int port)
{
    const auto pipe = makeRef<QKLSSLPipePrototype>();
    pipe->setTrustedFile(agent.certificate());
    const QKLConnectivityInfo endpoint(QKLSSLPipePrototype::getClassName(), "127.0.0.1", port);
    return pipe->connect(&endpoint) == 0;
}

// Asks for the limit in force in the running pool, which can differ from what the configuration
// says.
std::string poolLimit(Client& client)
{
    return valueAt(client.call("", "<get_state><id>sample</id></get_state>"), "/data/system/state/normal_limit");
}

/// The request that replaces the running configuration by one with another TLS port and a pool of three.
QKLMessageHolder changedConfiguration(Client& client, int port)
{
    // The current configuration is fetched and sent back whole, with two changes, since the
    // request replaces everything. The client therefore needs the right to read it as well as the
    // right to change it.
    auto configuration = makeRequest({}, {});
    auto data = configuration->body();
    data.appendChildren(client.call("", "<get_configuration/>")->body());
    data.setInt(3, POOL_LIMIT);
    // Only the TLS listener is moved. The Unix socket stays where it is, so local clients can
    // still connect afterwards.
    for (auto listener : data.child("director/configuration/listeners").value().children()) {
        if (listener.value(Tag::Protocol) == QKLSSLPipePrototype::getClassName())
            listener.setInt(port, Tag::Port);
    }
    return configuration;
}

/// Returns once a pool thread sits in a command that outlasts any test.
void startLongRequest(Client& client)
{
    auto sleep = request("sample", "<sleep><ms>200000</ms></sleep>");
    // Progress reports are sent by the command once it runs. Receiving the first one therefore
    // tells that a thread has taken the request, which sending it would not.
    sleep->setReportProgress(true);
    client.send(std::move(sleep));
    client.receive();
}

TEST(Rights, EachSystemCommandNeedsItsOwnAndNoOther)
{
    // Maps each command to the number of the one right that allows it. Six users with one right
    // each try the fourteen commands, which makes 83 checks, as one restart is left out.
    const std::map<std::string, int> needed = {{"get_version", 3},       {"count_registered", 3}, {"get_vocabulary", 3},
                                               {"get_eid", 3},           {"register_client", 4},  {"ping", 5},
                                               {"broadcast", 5},         {"get_plugins", 6},      {"get_state", 6},
                                               {"get_configuration", 6}, {"configuration", 7},    {"cancel", 8},
                                               {"connect", 8},           {"restart", 8}};
    Agent agent(Agent::Stopped);
    for (int right = 3; right <= 8; ++right)
        agent.addUser("user" + std::to_string(right), {"--right", std::to_string(right)});
    agent.start();

    for (int right = 3; right <= 8; ++right) {
        auto client = agent.login("user" + std::to_string(right));
        for (const auto& [command, its] : needed) {
            if (command == "restart" && its == right)
                continue;  // it would end the agent
            // The commands have no arguments, so an allowed one may still fail for other reasons.
            // Only Unauthorized counts, and it must come exactly when the rights differ, so a
            // higher number does not include the lower ones.
            EXPECT_EQ(errorCode(client.call("", "<" + command + "/>")) == ErrorCode::Unauthorized, its != right)
                << command << " with right " << right;
        }
    }
}

/// How large `asOftenAsFits` makes a message: a packet, or under a sanitizer what still takes each reply that repeats
/// the elements past the reply limit, for a sanitizer makes the agent read and parse many times slower.
constexpr std::size_t FILL = SANITIZED ? Replies::Solid::REPLY_LIMIT + (1 << 20) : MAX_PACKET_SIZE;

/// The message with as many elements added by `add` as `FILL` holds, which is millions. Each must take as many bytes
/// as the first.
QKLMessageHolder asOftenAsFits(QKLMessageHolder message, const std::function<void(QKLMessage&, int)>& add)
{
    // Leaves room for what is added to the message afterwards, such as the body that
    // `expectAnsweredOncePromptly` appends.
    constexpr std::size_t SLACK = 1024;
    const auto size = [&] {
        std::string bytes;
        message->serialize(bytes);
        return bytes.size();
    };
    const std::size_t bare = size();
    add(*message, 0);
    // Serializing the message for each element would be far too slow, so the size of the first is
    // measured and the rest is arithmetic. With 100 bytes bare, 20 for each element and a FILL of
    // 2000, elements are added while the total is below 956. That gives 43 of them and 960 bytes.
    const std::size_t each = size() - bare;
    int count = 1;
    for (std::size_t total = bare + each; total + each + SLACK < FILL; total += each)
        add(*message, count++);
    return message;
}

/// Appends `value` to the command of a system request; for one message only.
std::function<void(QKLMessage&, int)> argument(const std::string& command, Tag tag, const std::string& value)
{
    // The element is looked up in the first call and kept, as finding it anew millions of times
    // would take too long. The iterator belongs to that first message, so a function that has been
    // used must not be given another one. Copies made before the first call each start without it.
    return [=, at = std::optional<QKLMessageIterator>()](QKLMessage& message, int) mutable {
        if (!at)
            at = message.root().child("data/system/" + command);
        at->append(tag, value);
    };
}

/// What a request of `FILL` bytes may take, relative to a ping of as many bytes.
Promptly fullPacket(Client& client)
{
    return Promptly(client, asOftenAsFits(request("", "<ping/>"), argument("ping", Tag::Name, "sample")));
}

TEST(Requests, ThatWantAReplyGetOneWhereverTheyAreAddressed)
{
    Agent agent;
    auto client = agent.connect();
    auto other = agent.connect();
    // The reply to a ping is addressed to the client, which is how its id is learned here.
    const std::string otherID = other.call("", "<ping/>")->targets().at(0);

    EXPECT_EQ(valueAt(client.call("", "<broadcast><disconnected/></broadcast>"), "/data/system/ok"), "");
    EXPECT_EQ(valueAt(client.call("", "<broadcast/>"), "/data/system/ok"), "");
    EXPECT_EQ(errorCode(client.call(otherID, "<echo/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(other.call("", "<subscribe><name>rain</name></subscribe>")), 0);
    // The name is known as a subscription but no operator answers to it, so the requester gets an
    // error instead of silence.
    EXPECT_EQ(errorCode(client.call("rain", "<echo/>")), 2) << "only a client subscribed to it";

    // The other client saw none of it, and is still served.
    EXPECT_EQ(valueAt(other.call("sample", "<echo><text>hi</text></echo>"), "/data/sample/echo/text"), "hi");
}

TEST(Requests, ThatWouldGetAnAnswerPastTheReplyLimitGetErrorLimitExceeded)
{
    // 9 << 20 is 9437184 bytes. One id of that length fits into a reply, while two of them,
    // 18874368 bytes, do not.
    constexpr std::size_t NEARLY_HALF = 9 << 20;
    const std::string large(NEARLY_HALF * 2, 'x');  // longer than a reply, shorter than a packet
    Agent agent(Agent::Stopped);
    agent.addUser("clerk", {Right::Query, Right::Register});
    agent.start();
    auto clerk = agent.login("clerk");

    for (const char id : {'a', 'b'}) {
        auto registering = request("", "<register_client/>");
        registering->root().child("data/system/register_client")->append(Tag::ID, std::string(NEARLY_HALF, id));
        EXPECT_EQ(errorCode(clerk.call(std::move(registering))), 0);
    }
    EXPECT_EQ(errorCode(clerk.call("", "<count_registered/>")), ErrorCode::LimitExceeded);
    // Naming one of the two ids keeps the answer below the limit. The refusal before was thus due
    // to the size of the answer, and the clerk's registrations are intact.
    auto one = request("", "<count_registered/>");
    one->root().child("data/system/count_registered")->append(Tag::ID, std::string(NEARLY_HALF, 'a'));
    EXPECT_EQ(valueAt(clerk.call(std::move(one)), "/data/system/registered/count"), "1");

    // The error for an unknown target repeats its name. With a name longer than a reply may be,
    // the error itself has to be replaced by a shorter one.
    auto missing = makeRequest({}, large);
    missing->body().append("sample").append("echo");
    EXPECT_EQ(errorCode(clerk.call(std::move(missing))), ErrorCode::LimitExceeded) << "a target that is not found";
    EXPECT_EQ(errorCode(clerk.call("", "<unsubscribe><name>" + large + "</name></unsubscribe>")),
              ErrorCode::LimitExceeded);
}

TEST(Subscriptions, ToTheLogsNeedTheRightToInspect)
{
    Agent agent(Agent::Stopped);
    agent.addUser("nosy");
    agent.addUser("auditor", {Right::Inspect});
    agent.start();
    auto nosy = agent.login("nosy");
    auto auditor = agent.login("auditor");
    for (const char* log : {"log_subscription", "compat_log_subscription"}) {
        const std::string subscribe = formatText("<subscribe><name>%s</name></subscribe>", log);
        EXPECT_EQ(errorCode(nosy.call("", subscribe)), ErrorCode::Unauthorized) << log;
        EXPECT_EQ(errorCode(auditor.call("", subscribe)), 0) << log;
    }

    auto logged = request("sample", "<sleep><ms>0</ms></sleep>");
    logged->setLogging(true);
    // The id is copied because the message is moved away with the call.
    const std::string id(logged->id());
    EXPECT_EQ(errorCode(agent.connect().call(std::move(logged))), 0);
    EXPECT_EQ(auditor.receive()->id(), id);

    // A copy for the subscribers was on its way to each of them before the ping was sent.
    const std::string ping = nosy.send(request("", "<ping/>"));
    // The first message that nosy gets is the answer to the ping, so no copy came before it.
    EXPECT_EQ(nosy.receive()->id(), ping);

    // Once the right is taken away, the copies stop.
    agent.configure([](QKLMessageIterator data) {
        for (auto user : data.child("system/configuration/rights")->children("user")) {
            if (user.value(Tag::Name) == "auditor")
                user.removeChild("right");
        }
    });
    // Confirms that the new rights apply to a session that is already open, before the copies are
    // looked at.
    ASSERT_EQ(errorCode(auditor.call("", "<get_state/>")), ErrorCode::Unauthorized);
    const std::string before = auditor.send(request("", "<ping/>"));  // past the rest of the first request's copies
    while (auditor.receive()->id() != before) {
    }

    // The operator's reports go to the requester and to the log in one message.
    auto own = request("sample", "<sleep><ms>0</ms></sleep>");
    own->setLogging(true);
    own->setReportProgress(true);
    // finalReply passes over the progress reports and leaves them to be received, which is what
    // the loop below counts.
    EXPECT_EQ(errorCode(nosy.finalReply(nosy.send(std::move(own)))), 0);
    const std::string nosyPing = nosy.send(request("", "<ping/>"));
    int reports = 0;
    // Reads up to the answer to the ping, which marks the end of what the request produced. A
    // report that nosy receives and that also names the log among its targets shows that one
    // message served both.
    for (auto message = nosy.receive(); message->id() != nosyPing; message = nosy.receive())
        reports += message->hasTarget("log_subscription");
    EXPECT_GT(reports, 0);

    // The request was logged, yet the answer to the ping is the first thing the auditor gets. The
    // reports were not copied to a subscriber who has lost the right.
    const std::string auditorPing = auditor.send(request("", "<ping/>"));
    EXPECT_EQ(auditor.receive()->id(), auditorPing) << "a copy of the log";
}

TEST(Vocabulary, ANameRepeatedMillionsOfTimesIsAnsweredPromptlyWithinTheReplyLimit)
{
    // A plug-in without a vocabulary adds nothing to the answer however often it is named, so that
    // request succeeds. The other two would repeat their content each time and must stop at the
    // reply limit.
    const struct {
        const char* command;
        Tag repeated;
        const char* name;
        int expected;
    } cases[] = {
        {"<get_vocabulary/>", Tag::Name, "sample", 0},  // a plug-in without a vocabulary file
        {"<get_vocabulary/>", Tag::Name, "sample_extern", ErrorCode::LimitExceeded},
        {"<get_vocabulary><name>generic</name></get_vocabulary>", Tag::Parameter, "product", ErrorCode::LimitExceeded},
    };
    Agent agent(Agent::Stopped);
    agent.addUser("reader", {Right::Query});
    agent.start();
    auto reader = agent.login("reader");
    auto other = agent.connect();
    auto allowance = fullPacket(other);

    for (const auto& c : cases) {
        // The allowance is taken anew for each case, before the large message is built, so that it
        // reflects how fast the machine is now.
        const auto promptly = allowance.now();
        const std::string id =
            reader.send(asOftenAsFits(request("", c.command), argument("get_vocabulary", c.repeated, c.name)));
        const auto sent = std::chrono::steady_clock::now();

        // The large request is already on its way. This ping from another client shows whether the
        // agent works through it without making others wait.
        EXPECT_EQ(errorCode(other.call("", "<ping/>")), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, promptly) << c.name << " holds up a ping";
        EXPECT_EQ(errorCode(reader.finalReply(id)), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, promptly) << c.name;
    }
    // Repeated names are not merged: asked twice, the agent answers twice. The large cases above
    // therefore really do run into the limit and are not reduced to a single name.
    const auto twice =
        reader.call("", "<get_vocabulary><name>sample_extern</name><name>sample_extern</name></get_vocabulary>");
    EXPECT_EQ(twice->root().child("data/system")->children(Tag::Vocabulary).count(), 2U);
    const auto product = reader.call("", "<get_vocabulary><name>generic</name><parameter>product</"
                                         "parameter><parameter>product</parameter></get_vocabulary>");
    EXPECT_EQ(product->root().child("data/system/vocabulary")->children(Tag::Parameter).count(), 2U);
}

/// A request that repeats one element as often as a packet can hold.
struct Repeating {
    const char* what;
    QKLMessageHolder (*start)();
    std::function<void(QKLMessage&, int)> add;
    int expected = ErrorCode::LimitExceeded;
};

/// Sends it, and expects it to be answered once, and the other client's ping meanwhile, promptly.
void expectAnsweredOncePromptly(const Repeating& c, Client& requester, Client& other, Promptly& allowance)
{
    const auto promptly = allowance.now();
    auto repeating = asOftenAsFits(c.start(), c.add);
    // A request made without a body gets one here, after the repeated elements. Its few bytes fit
    // into the slack that `asOftenAsFits` leaves.
    if (!repeating->root().contains(Tag::Data))
        repeating->body().append("nobody").append("echo");  // last, where whatever is looked up is found last
    const std::string id = requester.send(std::move(repeating));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCode(other.call("", "<ping/>")), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, promptly) << c.what << " holds up a ping";

    // Takes the very next message, not the final reply to an id. Together with the ping at the
    // end, whose answer must follow directly, this catches a second answer.
    const auto reply = requester.receive();
    EXPECT_EQ(reply->id(), id) << c.what;
    EXPECT_EQ(errorCode(reply), c.expected) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, promptly) << c.what;
    const std::string ping = requester.send(request("", "<ping/>"));
    EXPECT_EQ(requester.receive()->id(), ping) << c.what << " is answered more than once";
}

TEST(Requests, ThatRepeatAnElementMillionsOfTimesAreAnsweredOncePromptlyWithinTheReplyLimit)
{
    // The names differ, so each is a target of its own that is not found. Seven digits with
    // leading zeros keep the elements equally long, as `asOftenAsFits` requires.
    const auto target = [](QKLMessage& message, int index) {
        message.root().append(Tag::Target, formatText("nobody%07d", index));
    };
    const Repeating cases[] = {
        {"subscribe", [] { return request("", "<subscribe/>"); }, argument("subscribe", Tag::Name, "a")},
        {"unsubscribe", [] { return request("", "<unsubscribe/>"); }, argument("unsubscribe", Tag::Name, "b")},
        {"targets", [] { return makeRequest({}, {}); }, target},
    };
    Agent agent(Agent::Stopped);
    agent.addUser("nobody");
    agent.start();
    auto nobody = agent.login("nobody");
    auto other = agent.connect();
    auto allowance = fullPacket(other);
    for (const auto& c : cases)
        expectAnsweredOncePromptly(c, nobody, other, allowance);

    // Nothing was subscribed; a name that is repeated fails once.
    EXPECT_EQ(errorCode(nobody.call("", "<unsubscribe><name>a</name></unsubscribe>")), 301);
    // The targets are a, a and b. Two errors are expected, one for each distinct name, and the
    // answer to the ping must come right after them.
    auto twice = request("a", "<echo/>");
    twice->root().append(Tag::Target, "a");
    twice->root().append(Tag::Target, "b");
    nobody.send(std::move(twice));
    for (const char* missing : {"a", "b"})
        EXPECT_THAT(nobody.receive()->text(), testing::HasSubstr(formatText("Target %s is not found", missing)));
    const std::string ping = nobody.send(request("", "<ping/>"));
    EXPECT_EQ(nobody.receive()->id(), ping);
}

TEST(Requests, ThatRepeatATargetMillionsOfTimesAreAnsweredOncePromptly)
{
    const auto same = [](const char* name) {
        return [=](QKLMessage& message, int) { message.root().append(Tag::Target, name); };
    };
    // Here the repeated target exists and counts as one. The operator runs once and succeeds, and
    // the subscription yields a single error, so neither answer comes near the reply limit.
    const Repeating cases[] = {
        {"an operator", [] { return request("sample", "<echo/>"); }, same("sample"), 0},
        {"a subscription", [] { return request("rain", "<echo/>"); }, same("rain"), 2},
    };
    Agent agent(Agent::Stopped);
    agent.addUser("nobody");
    agent.start();
    auto nobody = agent.login("nobody");
    auto other = agent.connect();
    // Each time the name is looked up, each of them is looked at.
    std::vector<Client> subscribers;
    // With a hundred subscribers, a million repeats of the name would cost a hundred million looks
    // if each repeat were looked up by itself.
    for (int count = 0; count < 100; ++count) {
        auto& subscriber = subscribers.emplace_back(agent.connect());
        EXPECT_EQ(errorCode(subscriber.call("", "<subscribe><name>rain</name></subscribe>")), 0);
    }
    auto allowance = fullPacket(other);
    for (const auto& c : cases)
        expectAnsweredOncePromptly(c, nobody, other, allowance);
}

TEST(Reconfiguring, TakesEffectOnListenersAndPoolsAndSurvivesARestart)
{
    Agent agent;
    agent.addUser("admin", {Right::Inspect, Right::Configure});
    const FreePort port;
    auto admin = agent.login("admin");

    // The admin holds both rights this needs: one to read the configuration that is sent back and
    // one to replace it.
    EXPECT_EQ(errorCode(admin.call(changedConfiguration(admin, port.number()))), 0);

    EXPECT_EQ(poolLimit(admin), "3");
    EXPECT_TRUE(listensOn(agent, port.number()));
    // The old port has to be given up, not just joined by the new one. Local clients are
    // unaffected, as their socket did not change.
    EXPECT_FALSE(listensOn(agent, agent.port()));

    // The agent now starts from the file, so the same values afterwards mean that the change was
    // saved and not merely applied.
    agent.restart();
    auto client = agent.connect();
    EXPECT_EQ(poolLimit(client), "3");
    EXPECT_TRUE(listensOn(agent, port.number()));
}

TEST(Reconfiguring, ChangesNothingWhenItIsRefusedOrCannotBeSaved)
{
    Agent agent;
    const FreePort port;
    auto client = agent.connect();
    const std::string file = agent.root() / "etc/reveded.conf";
    const auto saved = readFile(file);

    auto foreign = changedConfiguration(client, port.number());
    // A configuration that names another eid belongs to a different agent. It is refused as a
    // whole, so the port and the pool limit in it are not applied either.
    foreign->body().setString("11111111-1111-1111-1111-111111111111", "system/configuration/eid");
    EXPECT_EQ(errorCode(client.call(std::move(foreign))), 400);
    EXPECT_EQ(readFile(file), saved);

    // Not even root can move a file over a folder.
    std::filesystem::remove(file);
    // A folder in the place of the file makes saving fail. The agent must then keep its old
    // settings, or it would run with values that are lost at the next start.
    std::filesystem::create_directory(file);
    EXPECT_EQ(errorCode(client.call(changedConfiguration(client, port.number()))), 407);

    EXPECT_EQ(poolLimit(client), "10");
    // The running pool reports its limit of 10 although the configuration has no such element.
    // Both are checked, since the new value could have stayed in one of them.
    EXPECT_EQ(valueAt(client.call("", "<get_configuration/>"), formatText("/data/%s", POOL_LIMIT)), "(missing)");
    EXPECT_TRUE(listensOn(agent, agent.port()));
    EXPECT_FALSE(listensOn(agent, port.number()));
}

TEST(Stopping, RestartNeedsTheRightToControlAndIsAnsweredOnBothListeners)
{
    Agent agent(Agent::Stopped);
    agent.addUser("nobody");
    agent.addUser("operator", {Right::Control});
    agent.start();
    auto nobody = agent.login("nobody");
    EXPECT_EQ(errorCode(nobody.call("", "<restart/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(agent.connect().call("sample", "<echo/>")), 0);

    // The answer to the restart must reach the client before its connection is closed, over TLS as
    // well as over the socket. The agent process ends with status 0 and is started again by the
    // test for the next round.
    for (const bool overTls : {false, true}) {
        auto client = overTls ? agent.login("operator") : agent.connect();
        EXPECT_EQ(errorCode(client.call("", "<restart/>")), 0);
        EXPECT_TRUE(client.awaitClose());
        EXPECT_EQ(agent.wait(), 0);
        agent.start();
    }
}

TEST(Stopping, AConfigurationThatComesMeanwhileIsRefusedAsBusyAndChangesNothing)
{
    Agent agent;
    auto client = agent.connect();
    const std::string file = agent.root() / "etc/reveded.conf";
    const auto saved = readFile(file);

    // In one write, so that the configuration is read before the connection is closed.
    auto restart = request("", "<restart/>");
    auto changed = changedConfiguration(client, FreePort().number());
    // serialize appends to the string, so both messages end up in one buffer. The ids are copied
    // as plain strings to find the two replies later.
    const std::string restartID(restart->id());
    const std::string changedID(changed->id());
    std::string bytes;
    restart->serialize(bytes);
    changed->serialize(bytes);
    ASSERT_TRUE(client.sendBytes(bytes));

    EXPECT_EQ(errorCode(client.finalReply(restartID)), 0);
    // The restart is accepted first, and the configuration behind it is still answered, with a
    // refusal. An unchanged file shows that it was not saved on the way out.
    EXPECT_EQ(errorCode(client.finalReply(changedID)), 305);
    EXPECT_TRUE(client.awaitClose());
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(readFile(file), saved);
}

TEST(Stopping, IsPromptWhileARequestIsRunning)
{
    Agent agent(Agent::Stopped);
    // The agent is told to stop by a signal in one round and by a command in the other. Both times
    // another SIGTERM follows at once, which must neither upset the shut-down nor change the exit
    // status of 0.
    for (const bool bySignal : {false, true}) {
        agent.start();
        auto waiting = agent.connect();
        startLongRequest(waiting);

        const auto began = std::chrono::steady_clock::now();
        if (bySignal)
            ::kill(agent.pid(), SIGTERM);
        else
            agent.connect().call("", "<restart/>");
        ::kill(agent.pid(), SIGTERM);

        EXPECT_TRUE(waiting.awaitClose());
        EXPECT_EQ(agent.wait(), 0);
        // The running command sleeps for 200 seconds, so stopping within 15 means that the agent
        // did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    }
}

}  // namespace
}  // namespace QKL::Test
