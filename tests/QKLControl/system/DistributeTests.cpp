#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "QKLControl/director/DirectorFixture.h"
#include "QKLControl/system/QKLRemoteConnection.h"
#include "QKLControl/system/QKLSystemOperator.h"
#include "QKLControl/system/SimulatedHost.h"
#include "QKLRequest/QKLAccessPoint.h"
#include "support/Agent.h"

#include <csignal>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using State = QKLRemoteHosts::State;
using Texts = std::vector<std::string>;

const std::string PASSWORD = Agent::PASSWORD;
const std::string CHECKING = "20 Check that NXR is installed on the source server";
const std::string INSTALLING = "40 Install NXR p2v Agent";
const std::string CONNECTING = "90 Check connectivity";

std::string target(const std::string& address = "127.0.0.1", const std::string& user = "<name>admin</name>",
                   const std::string& password = PASSWORD)
{
    return element("dst", element("address", address) + user + element("password", password));
}

std::string unreachable(const std::string& reason)
{
    return "Installation of NXR p2v Agent was completed successfully, but connection to one is failed : " + reason +
           ". Please check that ports 4433, 4434 are open on source node.";
}

/// The whole seconds from each moment to the next. Real time adds a little to the skipped sleeps.
std::vector<int> gaps(const std::vector<QKLClock::TimePoint>& moments)
{
    std::vector<int> seconds;
    for (std::size_t i = 1; i < moments.size(); ++i)
        seconds.push_back(static_cast<int>((moments[i] - moments[i - 1]) / 1s));
    return seconds;
}

struct Result {
    int code = 0;
    std::string text;
    std::string reason;  ///< the text without its beginning, which names the address
    std::string eid;
    Texts progress;
};

/// A real director and pool in front of a simulated host.
class Distribute : public DirectorFixture {
protected:
    Distribute()
    {
        QKLClock::skipSleeps(true);
        root.write("distribution/QKLRemoteSetup.exe", "setup");
        root.write("distribution/packages/agent.msi", "package");
        newHost();
        useSsl(m_closedPort.number());
    }

    void TearDown() override
    {
        DirectorFixture::TearDown();
        EXPECT_TRUE(waitForOperatorThreads(PATIENCE));
        EXPECT_FALSE(m_log.contains(PASSWORD));
        QKLClock::skipSleeps(false);
        QKLRemoteHosts::set(std::make_shared<QKLRemoteHosts>());
    }

    void startWithTimeout(const std::string& name, int seconds)
    {
        start(configuration(element("timeouts", element(name, std::to_string(seconds)))));
    }

    void newHost()
    {
        host = std::make_shared<SimulatedHost>();
        QKLRemoteHosts::set(host);
    }

    /// Lets `agent` be the one on the simulated host; the first tries to reach it fail.
    void answerWith(Agent& agent, std::size_t failingTries = 0)
    {
        agent.addUser("admin");
        fs::copy_file(agent.certificate(), root / "etc/trusted.pem");
        useSsl(agent.port(), failingTries);
    }

    void send(const std::string& content = target())
    {
        client->ask(element("data", element("system", element("distribute", content))),
                    R"(flags="2" version="40500" progress="1")");
    }

    /// Whatever the outcome, nothing may stay open on the host, nor the password lie there.
    Result distribute(const std::string& content = target())
    {
        send(content);
        const Result result = awaitResult();
        EXPECT_TRUE(host->isReleased());
        EXPECT_FALSE(host->hasInfoFile());
        return result;
    }

    Result awaitResult()
    {
        if (!loop.runUntil([&] { return !client->received.empty() && isFinalReply(*client->received.back()); }))
            throw std::runtime_error("no answer to distribute");
        Result result;
        for (const auto& reply : client->take()) {
            if (const auto step = reply->body().get<QKLRequestProgressData>(Tag::Progress)) {
                const std::string percent = step->percent < 0 ? "" : std::to_string(step->percent) + " ";
                result.progress.push_back(percent + step->info.getMessage());
            } else if (const auto error = findError(*reply)) {
                result.code = error->code;
                result.text = error->text;
                result.reason = error->text.substr(error->text.find(" failed : ") + std::size(" failed :"));
            } else {
                result.eid = valueAt(reply, "/data/system/eid");
            }
        }
        return result;
    }

    std::shared_ptr<SimulatedHost> host;
    std::vector<QKLClock::TimePoint> tries;
    std::atomic<std::size_t> tryCount = 0;

private:
    void useSsl(int port, std::size_t failingTries = 0)
    {
        auto kind = *getPipeFactory().find("SSL");
        kind.defaultPort = port;
        kind.makePipe = [this, failingTries] {
            tries.push_back(QKLClock::now());
            return ++tryCount > failingTries ? makeRef<QKLSSLPipePrototype>() : nullptr;
        };
        getPipeFactory().registerClass("SSL", kind);
    }

    const LogCapture m_log{LogLevel::Dump};
    const FreePort m_closedPort;
    const Ref<QKLOpFactory> m_factory = createSystemOperatorFactory();
};

TEST_F(Distribute, InstallsTheAgentOnceAndAnswersWithItsEID)
{
    Agent second;
    answerWith(second);
    host->systemFolder.write("distribution/packages/agent.msi", "an older and longer package");
    host->services[SimulatedHost::SETUP] = {true, "left over", {{State::StopPending, 1, 5s}}};
    host->setupSays = {"Unpacking", std::string("Registering") + '\0', "all OK!", "never read"};
    host->failures = {{"connectShare", {EAGAIN}}, {"waitForPipe", {EBUSY, EBUSY, EBUSY, EBUSY}}};
    start();

    const Result result = distribute();

    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.eid, second.eid());
    EXPECT_THAT(result.progress, ElementsAre(CHECKING, INSTALLING, "Unpacking", "Registering", CONNECTING));
    const std::string ipc = R"(\\127.0.0.1\IPC$ 127.0.0.1\admin )" + PASSWORD;
    EXPECT_THAT(host->logins, ElementsAre(ipc, ipc, R"(\\127.0.0.1\ADMIN$ 127.0.0.1\admin )" + PASSWORD));
    EXPECT_EQ(readFile(host->systemFolder / "distribution/QKLRemoteSetup.exe"), "setup");
    EXPECT_EQ(readFile(host->systemFolder / "distribution/packages/agent.msi"), "package");
    EXPECT_EQ(host->services.at(SimulatedHost::SETUP).description,
              R"(Service to install NXR agent: %SystemRoot%\distribution\QKLRemoteSetup.exe)");
}

TEST_F(Distribute, OnlyStartsAnAgentThatIsInstalled)
{
    Agent second;
    answerWith(second);
    start();

    for (const bool running : {false, true}) {
        newHost();
        host->services[SimulatedHost::AGENT].running = running;
        host->systemFolder.write(SimulatedHost::INFO_FILE, "of a distribution that was broken off");

        const Result result = distribute();

        EXPECT_EQ(result.eid, second.eid()) << result.text;
        EXPECT_THAT(result.progress, ElementsAre(CHECKING, CONNECTING));
        EXPECT_TRUE(host->services.at(SimulatedHost::AGENT).running);
        EXPECT_TRUE(fs::is_empty(host->systemFolder / "distribution"));
    }
}

TEST_F(Distribute, OutlastsTheTimeoutOfANormalRequestButNotASetupThatStaysSilent)
{
    host->setupSays = {"Unpacking"};
    host->setupHangs = true;
    start();

    send();
    ASSERT_TRUE(loop.runUntil([&] { return client->received.size() == 3; }));
    loop.advance(1100s);
    EXPECT_EQ(client->received.size(), 3U);
    EXPECT_TRUE(host->hasInfoFile());

    // The operator and its pool both give up, and either may be first to say so.
    ASSERT_TRUE(loop.runUntil([&] {
        QKLClock::advance(200s);
        return host->disconnected.load();
    }));
    EXPECT_THAT(awaitResult().code, testing::AnyOf(ErrorCode::DistributeFailed, ErrorCode::Timeout));
    EXPECT_FALSE(host->hasInfoFile());
}

TEST_F(Distribute, CancelEndsTheWaitForTheSetupAndRemovesThePassword)
{
    host->setupSays = {"Unpacking"};
    host->setupHangs = true;
    start();
    send();
    ASSERT_TRUE(loop.runUntil([&] { return client->received.size() == 3; }));

    client->ask("<data><system><cancel><message_id>7</message_id></cancel></system></data>");

    ASSERT_TRUE(loop.runUntil([&] { return host->disconnected.load(); }));
    EXPECT_FALSE(host->hasInfoFile());
}

TEST_F(Distribute, EachFailingStepGivesItsOwnReason)
{
    const auto failing = [this](const char* operation, std::deque<int> results) {
        return [this, operation, results] { host->failures[operation] = results; };
    };
    const std::string longName(240, 'x');
    const struct {
        std::function<void()> prepare;
        std::string reason;
    } cases[] = {
        {failing("connectShare", {EAGAIN, EHOSTUNREACH}), "connection : [113] No route to host"},
        {failing("connectShare", {0, EACCES, EACCES}), "connection : [13] Permission denied"},
        {[&] {
             host->services[SimulatedHost::AGENT];
             host->failures["startService"] = {EPERM};
         },
         "Failed to start service : Operation not permitted"},
        {[&] { host->systemFolder.write("distribution/packages", "a file"); }, "copy files : File exists"},
        {[&] { fs::create_directories(host->systemFolder / SimulatedHost::INFO_FILE); },
         "write info file : Is a directory"},
        {failing("openManager", {EACCES, EACCES}), "create and start service : Permission denied"},
        {failing("createService", {ENOSPC}), "create and start service : No space left on device"},
        {failing("startService", {ENOEXEC}), "create and start service : Exec format error"},
        {failing("queryService", {EIO}), "create and start service : Input/output error"},
        {failing("waitForPipe", std::deque<int>(5, ETIMEDOUT)), "wait service : Connection timed out"},
        {failing("openPipe", {EBUSY}), "wait service : Device or resource busy"},
        {[&] { root.write("distribution/" + longName, ""); },
         "copy files : The path exceeds the limit of 260 characters: " + root / "distribution/" + longName},
        {[&] { root.write(R"(distribution/..\outside)", ""); },
         R"(copy files : The name ..\outside holds a path separator)"},
        {[&] { fs::remove_all(root / "distribution"); }, "copy files : No such file or directory"},
    };
    start();

    for (const auto& c : cases) {
        newHost();
        c.prepare();
        const Result result = distribute();
        EXPECT_EQ(result.code, 425);
        EXPECT_EQ(result.text, "Distribute NXR to 127.0.0.1 failed : " + c.reason);
    }
    EXPECT_THAT(tries, IsEmpty());
}

TEST_F(Distribute, SetupSucceedsOnlyWithItsOkAndNoErrorHoweverTheyAreCut)
{
    const std::string noOutcome = "service result : The setup program ended without reporting success";
    const std::string success = unreachable("the timeout connectivity_check leaves no time to connect to 127.0.0.1");
    const struct {
        Texts says;
        std::string reason;
    } cases[] = {
        {{"Unpacking", "now ERROR: disk full"}, "service result : ERROR: disk full"},
        {{"ERROR: one;", "Undoing", "ERROR: two", "OK!"}, "service result : ERROR: one;ERROR: two"},
        {{"ERROR: disk full OK!"}, "service result : ERROR: disk full OK!"},
        {{"ERR", "OR: disk full", "OK!"}, "service result : ERROR: disk full"},
        {{"E", "R", "R", "O", "R", ":", " disk full", "O", "K!"}, "service result : ERROR: disk full"},
        {{"Unpacking", "OK"}, noOutcome},
        {{}, noOutcome},
        {{"O", "K", "!"}, success},
    };
    startWithTimeout("connectivity_check", 0);

    for (const auto& c : cases) {
        newHost();
        host->setupSays = c.says;
        EXPECT_EQ(distribute().reason, c.reason) << testing::PrintToString(c.says);
    }
}

TEST_F(Distribute, PollsAServiceByItsWaitHintUntilItArrivesOrStalls)
{
    const auto pending = [](std::uint32_t checkPoint, std::chrono::milliseconds hint) {
        return QKLRemoteHosts::Status{State::StartPending, checkPoint, hint};
    };
    const struct {
        std::deque<QKLRemoteHosts::Status> steps;
        std::vector<int> gaps;
        bool starts;
    } cases[] = {
        {{pending(1, 30s), pending(2, 500ms), pending(3, 200s), pending(3, 200s)}, {3, 1, 10, 10}, true},
        {{pending(4, 1900ms), pending(4, 1900ms), pending(4, 1900ms), pending(5, 1900ms)}, {1, 1}, false},
    };
    startWithTimeout("connectivity_check", 0);

    for (const auto& c : cases) {
        newHost();
        host->services[SimulatedHost::AGENT].onItsWay = c.steps;
        EXPECT_THAT(distribute().reason, HasSubstr(c.starts ? "completed successfully"
                                                            : "Failed to start service : The service did not respond"));
        EXPECT_EQ(gaps(host->queries), c.gaps);
    }
}

TEST_F(Distribute, NamesHostAndAccountAsWindowsDoes)
{
    const struct {
        std::string address, user, login;
        std::u16string infoUser;
    } cases[] = {
        {"fe80::1", "<name>admin</name>", R"(\\fe80--1.ipv6-literal.net\IPC$ fe80--1.ipv6-literal.net\admin)",
         u"admin"},
        {"node", "<name>admin</name><domain>CORP</domain>", R"(\\node\IPC$ CORP\admin)", uR"(CORP\admin)"},
        {"node", R"(<name>LAB\zoë</name><domain>CORP</domain>)", R"(\\node\IPC$ LAB\zoë)", uR"(LAB\zoë)"},
    };
    startWithTimeout("connectivity_check", 0);

    for (const auto& c : cases) {
        newHost();
        distribute(target(c.address, c.user, "pa€🔑"));

        EXPECT_EQ(host->logins.at(0), c.login + " pa€🔑");
        const std::u16string info = c.infoUser + u"\npa€🔑\nnxr-agent-qk-distribution.msi\n";
        EXPECT_EQ(host->infoSeenBySetup, std::string(reinterpret_cast<const char*>(info.data()), 2 * info.size()));
        EXPECT_EQ(host->infoPermissions, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(Distribute, RefusesATargetThatIsUnreadableOrWouldLeadElsewhere)
{
    start();
    for (const char* content : {"", "<dst><name>admin</name></dst>"})
        EXPECT_EQ(distribute(content).text, "Invalid packet: incorrect connection info.");
    for (const char* address : {R"(node\C$\x)", "node/x", "", ".", "?"})
        EXPECT_THAT(distribute(target(address)).reason, HasSubstr("must name a host, and hold no path separator"));
    EXPECT_THAT(distribute(target(std::string(251, 'n'))).reason, HasSubstr("exceeds the limit of 260 characters"));
    EXPECT_THAT(host->logins, IsEmpty());

    EXPECT_THAT(distribute(target(std::string(250, 'n'))).reason, HasSubstr("copy files : The path exceeds"));
    EXPECT_THAT(distribute(target("node", "<name>admin</name>", "secret&#10;other.msi")).reason,
                HasSubstr("write info file : The user name or the password holds a line break"));
}

TEST_F(Distribute, RemovingATreeFromTheShareFollowsNoLink)
{
    start();
    host->systemFolder.write("old/deep/file", "");
    fs::create_directory_symlink(root / "distribution", host->systemFolder / "old/link");
    RemoteConnection remote(QKLConnectionInfo("", "node"));
    ASSERT_EQ(remote.connect(), 0);

    EXPECT_EQ(remote.copyOrRemoveTree(R"(\\node\ADMIN$\old)", std::nullopt), 0);

    EXPECT_TRUE(fs::is_empty(host->systemFolder.path()));
    EXPECT_TRUE(fentryExists(root / "distribution/QKLRemoteSetup.exe"));
}

using Connectivity = Distribute;

TEST_F(Connectivity, TriesEveryFiveSecondsUntilTheAgentAnswers)
{
    Agent second;
    answerWith(second, 2);
    start();

    EXPECT_EQ(distribute().eid, second.eid());
    EXPECT_THAT(gaps(tries), ElementsAre(5, 5));
}

TEST_F(Connectivity, GivesUpWithinItsMinuteWithTheReasonOfTheLastTry)
{
    Agent second;
    answerWith(second, 1);
    second.stop();
    start();

    const Result result = distribute();

    EXPECT_THAT(result.reason, HasSubstr("connect to 127.0.0.1:" + std::to_string(second.port()) + " : [111] "));
    EXPECT_THAT(result.reason, HasSubstr("Connection refused"));
    EXPECT_GT(tries.back() - tries.front(), 50s);
    EXPECT_LT(tries.back() - tries.front(), 60s);
}

TEST_F(Connectivity, FailsForAnAgentThatIsNotTrusted)
{
    Agent second;
    answerWith(second);
    ASSERT_EQ(generateCertificate("another", root / "another.pem", root / "another.key"), 0);
    fs::rename(root / "another.pem", root / "etc/trusted.pem");
    start();

    EXPECT_THAT(distribute().reason, HasSubstr("is not trusted"));
}

TEST(AccessPoint, LearnsNoEIDFromAnAgentThatRefusesTheLogin)
{
    struct Handler : QKLRequestHandlerPrototype {
        void handleError(const QKLRequestErrorData& error) override { reason.set(error.text); }
        QKLSetting<std::string> reason;
    };
    Agent agent;
    agent.addUser("admin");
    setConfigAgentRoot(agent.root().path());  // it trusts itself
    QKLConnectionInfo info("SSL", "127.0.0.1", agent.port());
    info.login.name = "admin";
    info.password = "not the password";
    const auto handler = makeRef<Handler>();
    const auto accessPoint = QKLAccessPointPrototype::createInstance();

    ASSERT_EQ(accessPoint->initialize(info, handler), 0);

    ASSERT_TRUE(eventually([&] { return !handler->reason.get().empty(); }));
    EXPECT_THAT(handler->reason.get(), HasSubstr("wrong user name or password"));
    EXPECT_FALSE(accessPoint->getRootEID().isValid());
}

TEST_F(Connectivity, DoesNotWaitForASilentAgentBeyondTheDeadline)
{
    Agent second;
    answerWith(second);
    start();
    kill(second.pid(), SIGSTOP);

    send();
    EXPECT_TRUE(loop.runUntil([&] { return tryCount == 1; }));
    loop.advance(60s);
    const Result result = awaitResult();
    kill(second.pid(), SIGCONT);

    EXPECT_THAT(result.reason, HasSubstr(" : [307] "));
    EXPECT_EQ(tryCount, 1U);
}

}  // namespace
}  // namespace QKL::Test
