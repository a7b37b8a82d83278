/*
 * Connects to a running agent over its Unix socket and over TLS, and checks how connections log
 * in, carry load and end. The first test follows wrong, missing, generated and late logins and
 * then searches the log for the passwords used. The second posts a burst straight after
 * connecting, on an event loop of its own, and collects the replies by id in a handler. The last
 * ends connections at many different stages and compares what the agent holds before and after.
 * Logins are needed over TLS only; clients of the socket send their requests at once.
 */
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "support/Agent.h"
#include "support/TestLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace QKL::Test {
namespace {

const std::string ECHO_COMMAND = "<echo><text>hi</text></echo>";

std::string loginCommand(const std::string& user, const std::string& password)
{
    return "<login><name>" + user + "</name><password>" + password + "</password></login>";
}

TEST(Connections, ThatDoNotLogInAreTurnedAwayAndNoPasswordIsLogged)
{
    const std::string wrongPassword = "not-the-password";
    Agent agent(Agent::Stopped);
    agent.addUser("ann");
    // At the most talkative log level whole messages reach the log, which gives a password the
    // best chance of turning up there.
    agent.start(static_cast<int>(LogLevel::Dump));

    auto guesser = agent.connectTls();
    auto hasty = agent.connectTls();
    const auto asked = std::chrono::steady_clock::now();
    const auto guess = guesser.send(request("", loginCommand("ann", wrongPassword)));
    // The right password follows the wrong one without waiting for the refusal. It must not rescue
    // the connection, which gets one answer and is then closed.
    guesser.send(request("", loginCommand("ann", Agent::PASSWORD)));
    const auto early = hasty.send(request("sample", ECHO_COMMAND));

    const auto unauthorized = hasty.receive();
    // The refusal is held back for at least three seconds. `asked` is taken before anything is
    // sent, so the measured time cannot come out too short.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(unauthorized->id(), early);
    EXPECT_EQ(errorCode(unauthorized), 414);
    const auto refusal = guesser.receive();
    EXPECT_EQ(refusal->id(), guess);
    EXPECT_EQ(errorCode(refusal), 404);
    for (Client* client : {&guesser, &hasty}) {
        EXPECT_TRUE(client->awaitClose());
        EXPECT_THROW(client->receive(), std::runtime_error);
    }

    // The generated name and password are for passing on: whoever logs in with them is served as
    // ann, as the session token shows.
    const auto generated = agent.login("ann").call("", "<generate_pass/>");
    const auto name = valueAt(generated, "/data/system/login_record/name");
    const auto password = valueAt(generated, "/data/system/login_record/password");
    auto heir = agent.connectTls();
    EXPECT_EQ(valueAt(heir.login(name, password), "/data/system/session_token"), "user:ann");
    EXPECT_EQ(errorCode(heir.call("sample", ECHO_COMMAND)), 0);

    agent.configure("system/configuration/timeouts/login_timeout", "1");
    EXPECT_TRUE(agent.connectTls().awaitClose());
    EXPECT_TRUE(agent.awaitLog("Login session timeout. No response from user received."));

    agent.stop();
    const auto log = agent.log();
    // This proves that login commands are logged at all. Without it the search for the passwords
    // would also pass on a log that leaves out the messages altogether.
    EXPECT_NE(log.find("<name>ann</name>"), std::string::npos);
    for (const std::string& secret : {wrongPassword, std::string(Agent::PASSWORD), password})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

/// Keeps the code of the first final reply to each id.
class FinalReplies : public QKLTaskHandlerPrototype {
public:
    // The handler owns the message it is given, and the holder frees it on every path. As emplace
    // does not overwrite, a second reply to the same id changes nothing.
    void handle(QKLMessage* message) override
    {
        const QKLMessageHolder reply(message);
        if (!hasFlag(*reply, Flag::More) && reply->destination() != "agent")
            codes.emplace(reply->id(), errorCode(reply));
    }

    std::map<std::string, int> codes;
};

TEST(Connections, AnswerEveryRequestOfABurstThatComesRightAfterConnecting)
{
    constexpr std::size_t COUNT = 10000;
    Agent agent;
    agent.addUser("ann");
    const auto echo = request("sample", ECHO_COMMAND);

    for (const bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS" : "Unix socket");
        TestLoop loop;
        Ref<QKLEventLoopPipePrototype> pipe = makeRef<QKLNamedPipePrototype>();
        QKLConnectivityInfo address("NamedPipe", agent.socket());
        if (overTls) {
            const auto tls = makeRef<QKLSSLPipePrototype>();
            tls->setTrustedFile(agent.certificate());
            pipe = tls;
            address = {"SSL", "127.0.0.1", agent.port()};
        }
        const auto replies = makeRef<FinalReplies>();
        pipe->setDefaultHandler(replies);
        pipe->initialize(loop);
        ASSERT_EQ(pipe->connect(&address), 0);

        // The login is posted first and its answer is not awaited, so the burst arrives while the
        // agent may still be checking the password.
        if (overTls)
            pipe->post(request("", loginCommand("ann", Agent::PASSWORD)).release());
        for (std::size_t i = 0; i < COUNT; ++i) {
            // Each copy needs an id of its own, burst0 to burst9999, because the replies are
            // counted by id.
            QKLMessageHolder copy(echo->clone());
            copy->setID("burst" + std::to_string(i));
            pipe->post(copy.release());
        }
        // Over TLS the login is answered too, which makes 10001 replies instead of 10000. Each
        // pass waits for at least one more, so the limit of the wait applies to a standstill and
        // not to the burst as a whole.
        for (std::size_t answered = 0; answered < COUNT + overTls; answered = replies->codes.size())
            ASSERT_TRUE(loop.runUntil([&] { return replies->codes.size() > answered; })) << answered << " answered";

        std::map<int, std::size_t> outcomes;
        for (const auto& [id, code] : replies->codes)
            ++outcomes[code];
        // One success could be the login, so there must be more than one. The rest may be refused
        // with 305 or 306, but no request may go unanswered or fail in another way.
        EXPECT_GT(outcomes[0], 1u);
        EXPECT_EQ(outcomes[0] + outcomes[305] + outcomes[306], replies->codes.size());
    }
}

// What they leave on the heap fails the test when the agent exits.
TEST(Connections, LeaveNothingBehindHoweverTheyEnd)
{
    Agent agent;
    agent.addUser("ann");
    // Keeps the pool from starting instances, which have descriptors too.
    agent.configure("sample/configuration/custom/normal_limit", "1");
    auto watcher = agent.connect();
    // The first request makes the agent set up whatever it needs to run the command, so that this
    // is already included in the holdings counted below.
    ASSERT_EQ(errorCode(watcher.call("sample", ECHO_COMMAND)), 0);

    const auto holdings = [&] {
        const std::filesystem::directory_iterator folders(agent.root() / "clients");
        return std::tuple(std::distance(folders, {}), agent.descriptorCount(), accesserCount(watcher));
    };
    // Waits until the folder of the watcher is the only one left, as a folder from an earlier
    // client would spoil the comparison.
    ASSERT_TRUE(eventually([&] { return std::get<0>(holdings()) == 1; }));
    const auto before = holdings();

    // The temporary clients are destroyed at the end of their statements. They thus leave while
    // idle, with a request running, in the middle of a packet, with a subscription, before and
    // during the login, and while a password is generated. Five rounds make a small leak add up.
    for (int round = 0; round < 5; ++round) {
        agent.connect();
        agent.connect().send(request("sample", ECHO_COMMAND));
        agent.connect().sendBytes("<packet id='half");
        agent.connect().call("", "<subscribe><name>news</name></subscribe>");
        agent.connectTls();
        agent.connectTls().send(request("sample", ECHO_COMMAND));
        agent.connectTls().send(request("", loginCommand("ann", Agent::PASSWORD)));
        agent.login("ann").send(request("", "<generate_pass/>"));
    }
    EXPECT_TRUE(eventually([&] { return holdings() == before; }))
        << testing::PrintToString(holdings()) << " instead of " << testing::PrintToString(before);
}

}  // namespace
}  // namespace QKL::Test
