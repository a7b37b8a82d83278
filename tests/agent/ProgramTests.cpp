// The command lines of qklagent and qklcall: what they do, what they say and how they exit.
#include "QKLCommon/QKLFiles.h"
#include "support/Agent.h"

#include <gmock/gmock.h>

#include <csignal>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// One command line that must fail, with the words its error line must contain and what it reads
// from standard input.
struct Failure {
    std::vector<std::string> command;
    std::string reason;
    // The default is not the password that `Agent::addUser` gives out: a login with it must be
    // refused as wrong. Cases that pass "" have no password to offer and expect the complaint
    // about that.
    std::string input = "password";
};

// Runs each command to its end and holds it to one form of failure: the given exit code, nothing
// on standard output and a single line on standard error. The checks are EXPECTs, so one bad case
// does not hide those after it.
void expectOneLine(int exitCode, const std::vector<Failure>& failures)
{
    for (const auto& [command, reason, input] : failures) {
        const auto outcome = run(command, input);
        EXPECT_EQ(outcome.exitCode, exitCode) << reason;
        EXPECT_EQ(outcome.out, "") << reason;
        EXPECT_THAT(outcome.err, HasSubstr(reason));
        // Counting newlines catches both a second line and a message that does not end its line.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
}

// The command for `qklcall` as user ann, with `certificate` as the path for --ca. It carries no
// password, so the caller has to supply one, through standard input or the environment. The
// command name comes last, and nothing follows it.
std::vector<std::string> overTls(const Agent& agent, const std::string& certificate, const std::string& command)
{
    return {QKLCALL, "--connect", "127.0.0.1:" + std::to_string(agent.port()), "--ca", certificate, "--user",
            "ann",   command};
}

TEST(QklAgent, KeepsItsRootPrivateAndNoPasswordInIt)
{
    Agent agent;
    Agent slave(Agent::Stopped);
    // The slave, the user and the open session each come before the walk through the root, so that
    // whatever they leave there is looked at too.
    slave.join(agent);
    agent.addUser("ann");
    const auto client = agent.login("ann");

    // Links are skipped because `status()` would report the permissions of their target, and
    // sockets because they cannot be read as files. Folders stay in and have their permissions
    // checked.
    for (const auto& entry : fs::recursive_directory_iterator(agent.root().path())) {
        if (entry.is_symlink() || entry.is_socket())
            continue;
        // No bit for group or others may be set: 0600 passes, while 0640 leaves 0040 after the
        // mask and fails.
        EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << entry;
        EXPECT_THAT(readFile(entry.path()).value_or(""), Not(HasSubstr(Agent::PASSWORD))) << entry;
    }
}

TEST(QklAgent, RefusesWhatCannotWorkInOneLineAndChangesNothing)
{
    Agent running;
    Agent single(Agent::Stopped);
    Agent stopped(Agent::Stopped);
    Agent slave(Agent::Stopped);
    // This makes `stopped` a master and `slave` a slave, which the last two cases need: neither
    // may take the opposite role as well. `single` stays without ties, so that only its chosen
    // master can be the reason for the refusal.
    slave.join(stopped);
    const TemporaryFolder other;
    other.write("notes.txt", "mine");
    const auto& root = running.root().path();
    const auto before = readFile(root + "/etc/reveded.conf");

    // `env -u` keeps a QKL_ROOT of the caller's own environment from standing in for the missing
    // option. The path ending in "/." names the same root in another spelling, and must still be
    // recognised as the agent itself. Port 70000 lies above 65535, the highest there is.
    expectOneLine(
        1,
        {
            {{QKLAGENT, "init", "--root", root}, "is the root of an agent already"},
            {{QKLAGENT, "init", "--root", other.path()}, "is in use"},
            {{QKLAGENT, "init", "--root", other / "notes.txt/root"}, "Not a directory"},
            {{QKLAGENT, "init", "--root", other / "new", "--port", "70000"}, "--port"},
            {{"env", "-u", "QKL_ROOT", QKLAGENT, "run"}, "--root is required"},
            {{QKLAGENT, "start"}, "see 'qklagent --help'"},
            {{QKLAGENT, "run", "--root", other.path()}, "is not the root of an agent"},
            {{"env", "QKL_ROOT=" + root, QKLAGENT, "run"}, "already running"},
            {{QKLAGENT, "adduser", "--root", root, "ann"}, "no password", ""},
            {{QKLAGENT, "adduser", "--root", other.path(), "ann"}, "is not the root of an agent", ""},
            {{QKLAGENT, "adduser", "--root", root, "ann b"}, "one word"},
            {{QKLAGENT, "adduser", "--root", root, slave.eid()}, "cannot be an EID"},
            {{QKLAGENT, "join", "--root", root, "--master", root + "/."}, "its own slave"},
            {{QKLAGENT, "join", "--root", root, "--master", stopped.root().path()}, "stop it first"},
            {{QKLAGENT, "join", "--root", stopped.root().path(), "--master", root}, "has slaves of its own"},
            {{QKLAGENT, "join", "--root", single.root().path(), "--master", slave.root().path()}, "is itself a slave"},
        });
    EXPECT_EQ(readFile(root + "/etc/reveded.conf"), before);
    // One entry means that notes.txt is still alone, so the init refused for its port did not
    // leave the folder "new" behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), {}), 1);
    EXPECT_EQ(running.qklcall({"ping"}).exitCode, 0);
}

TEST(QklAgent, SaysWhatIsBrokenInARoot)
{
    const struct {
        const char* file;
        const char* content;
        const char* reason;
    } cases[] = {
        {"etc/reveded.conf", "<data><system>", "cannot read"},
        {"etc/reveded.conf", "<data/>", "has no valid data/system/configuration/eid"},
        {"plugins/sessionm/sessionm.dll", "not a library", "nobody can log in"},
    };
    for (const auto& c : cases) {
        const Agent agent(Agent::Stopped);
        // Removing the old file first makes the write create a new one; if the path is a link, its
        // target is left as it was.
        fs::remove(agent.root() / c.file);
        agent.root().write(c.file, c.content);
        expectOneLine(1, {{{QKLAGENT, "run", "--root", agent.root().path(), "--log-level", "0"}, c.reason}});
    }
}

TEST(QklAgent, SaysWhenAListenerCannotListenAndEndsWhenNoneCan)
{
    const Agent first;
    Agent second(Agent::Stopped);
    // Hands out the list of listeners within the configuration, for both changes below: first each
    // port is set to the one that `first` holds, later the first listener is taken out.
    const auto listeners = [](QKLMessageIterator data) { return *data.child("director/configuration/listeners"); };
    second.configure([&](QKLMessageIterator data) {
        for (auto listener : listeners(data).children())
            listener.setInt(first.port(), "port");
    });
    // The agent must come up although the port is taken, since its first listener still works:
    // `qklcall` reaches it through its root. Without that listener, nothing is left to listen on
    // and the run ends with 1.
    second.start();
    EXPECT_THAT(second.log(), AllOf(HasSubstr(std::to_string(first.port())), HasSubstr("Address already in use")));
    EXPECT_EQ(second.qklcall({"ping"}).exitCode, 0);

    second.stop();
    second.configure([&](QKLMessageIterator data) { listeners(data).firstElement()->remove(); });
    expectOneLine(1, {{{QKLAGENT, "run", "--root", second.root().path()}, "Address already in use"}});
}

TEST(QklAgent, StartsAgainHoweverItEnded)
{
    Agent agent;
    ::kill(agent.pid(), SIGINT);
    EXPECT_EQ(agent.wait(), 0);

    agent.start();
    // The command only ends the process, with exit code 0. It is the `start()` below that brings
    // the agent back.
    EXPECT_EQ(agent.qklcall({"restart"}).exitCode, 0);
    EXPECT_EQ(agent.wait(), 0);

    agent.start();
    // Unlike the two endings before, this one is not asked for an exit code; what counts is that
    // the next start succeeds on the root as it was left.
    agent.kill();
    agent.start();
    EXPECT_EQ(agent.qklcall({"ping"}).exitCode, 0);
}

TEST(QklAgent, ExitsCleanlyUnderAnOperatorThatWillNotStop)
{
    Agent agent(Agent::Stopped);
    agent.addPlugin(QKL_STUBBORN_PLUGIN);
    agent.start();
    auto client = agent.connect();
    client.send(request("stubborn", "<work/>"));
    // Stopping before the operator has taken up its work would test an idle agent, so the log has
    // to show first that it is busy.
    ASSERT_TRUE(agent.awaitLog("Working for good"));
    agent.stop();
}

TEST(QklAgent, GivesAUserExactlyTheLatestRightsAndPassword)
{
    Agent agent(Agent::Stopped);
    agent.addUser("ann", {Right::Ping});
    agent.start();
    // Added while the agent runs, and able to log in below without a restart; ann was added before
    // the start.
    agent.addUser("bob", {"--full-access"});
    // The pair holds the codes for ping and get_version, where 414 is the refusal for a missing
    // right. The client is taken by value, so a named one has to be moved in.
    const auto codes = [](Client client) {
        return std::pair(errorCode(client.call("", "<ping/>")), errorCode(client.call("", "<get_version/>")));
    };
    EXPECT_EQ(codes(agent.login("ann")), std::pair(0, 414));
    EXPECT_EQ(codes(agent.login("bob")), std::pair(0, 0));

    // Adding ann again replaces her rights instead of extending them: her pair turns from (0, 414)
    // to (414, 0). The newline ends the input and is not part of the password, as the login with
    // "new one" shows. Bob's rights must come through unchanged.
    ASSERT_EQ(run({QKLAGENT, "adduser", "--root", agent.root().path(), "--right", "3", "ann"}, "new one\n").exitCode,
              0);
    agent.restart();
    auto ann = agent.connectTls();
    ASSERT_EQ(errorCode(ann.login("ann", "new one")), 0);
    EXPECT_EQ(codes(std::move(ann)), std::pair(414, 0));
    EXPECT_EQ(codes(agent.login("bob")), std::pair(0, 0));
}

TEST(QklCall, PrintsTheAnswerToNestedAndRepeatedArguments)
{
    const Agent agent;
    // Only the first '=' divides key from value, so "a/c=x=<y>" gives c the value "x=<y>", escaped
    // in the output. The two paths under a share one element, while the repeated password stays
    // two elements in the order given.
    const auto outcome =
        agent.qklcall({"--target", "sample", "echo", "a/b=1", "a/c=x=<y>", "password=p", "password=q"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, R"(<data>
  <sample>
    <echo>
      <a>
        <b>1</b>
        <c>x=&lt;y&gt;</c>
      </a>
      <password>p</password>
      <password>q</password>
    </echo>
  </sample>
</data>
)");
}

TEST(QklCall, ShowsProgressAndPutsPiecesTogether)
{
    const Agent agent;
    const auto sleep = agent.qklcall({"--target", "sample", "--progress", "sleep", "ms=1"});
    // Progress goes to standard error and the answer to standard output, so that the answer can be
    // piped on by itself.
    EXPECT_THAT(sleep.err, HasSubstr("0% Operation is started\n100% Operation is finished successfully.\n"));
    EXPECT_THAT(sleep.out, AllOf(HasSubstr("<ok"), Not(HasSubstr("progress"))));

    constexpr int size = 17 << 20;
    const auto bulk = agent.qklcall({"--target", "sample", "bulk", "size=" + std::to_string(size)});
    EXPECT_EQ(bulk.exitCode, 0);
    // From the opening tag to the closing one lie the 6 characters of "<bulk>" and the 17825792
    // bytes of data. A lost piece, or anything put between two pieces, would change the distance.
    EXPECT_EQ(bulk.out.find("</bulk>") - bulk.out.find("<bulk>"), size + std::strlen("<bulk>"));
}

TEST(QklCall, ExitsWithOneForAnErrorReply)
{
    const Agent agent;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--target", "nobody", "echo"}, "2"},
        {{"--host", "nowhere", "ping"}, "315"},
        {{"--target", "sample", "sleep", "ms=soon"}, "400"},
        {{"dance"}, "401"},
    };
    for (const auto& [arguments, code] : cases) {
        const auto outcome = agent.qklcall(arguments);
        EXPECT_EQ(outcome.exitCode, 1);
        // The leading '>' and the closing tag pin the whole number, so that "2" is not found
        // within a longer code such as 412.
        EXPECT_THAT(outcome.out, HasSubstr(">" + code + "</code>"));
        EXPECT_THAT(outcome.err, HasSubstr("error " + code + ": "));
    }
}

TEST(QklCall, DoesNotWaitForAReplyThatNeverComes)
{
    Agent agent;
    agent.addUser("ann");
    EXPECT_EQ(agent.qklcall({"broadcast"}).exitCode, 0);
    EXPECT_EQ(agent.qklcall({"broadcast", "disconnected="}).exitCode, 0);
    // Not waiting for a reply must not swallow a refusal: ann was given no rights, and her
    // broadcast still reports 414.
    EXPECT_THAT(run(overTls(agent, agent.certificate(), "broadcast"), Agent::PASSWORD).err, HasSubstr("error 414"));
    EXPECT_THAT(agent.qklcall({"--target", "director", "get_eid"}).out, HasSubstr(agent.eid()));
}

TEST(QklCall, LogsInOverTlsWithAPasswordFromEitherPlace)
{
    Agent agent;
    agent.addUser("ann", {Right::Query});
    auto command = overTls(agent, agent.certificate(), "get_eid");
    EXPECT_THAT(run(command, Agent::PASSWORD).out, HasSubstr(agent.eid()));
    // `env` goes in front of the finished command, and the run below passes no input, so the
    // password can come from the variable alone.
    command.insert(command.begin(), {"env", std::string("QKL_PASSWORD=") + Agent::PASSWORD});
    EXPECT_THAT(run(command).out, HasSubstr(agent.eid()));
}

TEST(QklCall, ExitsWithTwoAndOneLineWhenItCannotAsk)
{
    const Agent agent;
    const Agent stopped(Agent::Stopped);
    const auto& root = agent.root().path();
    // Exit code 2 stands for a question that got no answer, as against 1 for an error reply. That
    // covers bad arguments, an agent out of reach, a certificate that does not match and a failed
    // login. `stopped` serves twice: nothing listens on its port, and its certificate is the wrong
    // one for `agent`.
    expectOneLine(2, {
                         {{"env", "-u", "QKL_ROOT", QKLCALL, "ping"}, "--root or --connect"},
                         {{QKLCALL, "--root", root}, "COMMAND is required"},
                         {{QKLCALL, "--root", root, "ping", "loud"}, "write KEY=VALUE"},
                         {{QKLCALL, "--root", root, "ping", "/origin=me"}, "\"/origin=me\" is no argument: its KEY"},
                         {{QKLCALL, "--root", root, "p ng"}, "\"p ng\" is no name"},
                         {{QKLCALL, "--root", stopped.root().path(), "ping"}, "no agent is running"},
                         {{QKLCALL, "--root", stopped.root() / "etc", "ping"}, "is not the root of an agent"},
                         {{QKLCALL, "--connect", "127.0.0.1:1", "ping"}, "requires"},
                         {{QKLCALL, "--connect", "host:port", "--ca", "x", "--user", "ann", "ping"}, "takes HOST:PORT"},
                         {overTls(agent, root + "/missing.pem", "ping"), "No such file"},
                         {overTls(stopped, stopped.certificate(), "ping"), "Connection refused"},
                         {overTls(agent, stopped.certificate(), "ping"), "certificate"},
                         {overTls(agent, agent.certificate(), "ping"), "wrong user name or password"},
                         {overTls(agent, agent.certificate(), "ping"), "no password was given for ann", ""},
                     });
}

TEST(QklCall, DoesNotWaitForAnAgentThatHasDied)
{
    Agent agent;
    // The sleep lasts ten minutes, so the call can end in reasonable time only by noticing that
    // the connection is gone.
    Process call({QKLCALL, "--root", agent.root().path(), "--target", "sample", "--progress", "sleep", "ms=600000"});
    // The progress line proves that the request has reached the operator. Killing the agent
    // earlier could make the call fail while connecting, which is another case.
    ASSERT_TRUE(eventually([&] { return call.err().find("started") != std::string::npos; }));
    agent.kill();
    EXPECT_EQ(call.wait(), 2);
    EXPECT_THAT(call.err(), HasSubstr("closed the connection"));
}

}  // namespace
}  // namespace QKL::Test
