// External programs as instances. The children are shell scripts, so each misbehaves in exactly one way.
#include "AccesserFixture.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLControl/plugins/QKLExternOpFactory.h"
#include "QKLControl/plugins/QKLPluginFactory.h"
#include "QKLEnvironment/QKLOptionsFileSerializer.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <fcntl.h>

#include <csignal>
#include <thread>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using enum RequestEvent;

/// Neither reads its pipe nor notices when that closes.
const std::string DEAF = "exec sleep 600";

// Runs the accesser against a real child process. A test sets `parameters`, calls start(), and
// sends a request if the type needs one before it starts a child; awaitChild() then yields the
// folder in /proc by which goes() and stays() follow the process.
class ExternAccesser : public AccesserFixture {
protected:
    /// The child first says who it is, in a packet with the id "hello", and then runs `script`.
    void writeProgram(const std::string& script)
    {
        // `$$` is the shell's process id, which stays the same when the script goes on with
        // `exec`, so the folder in /proc still fits. `$1` is the path of the options file. The NUL
        // ends the packet.
        const std::string hello =
            R"(printf '<packet id="hello" flags="1"><pid>%s</pid><options>%s</options></packet>\0' $$ "$1")";
        fs::permissions(root.write("bin/child", "#!/bin/sh\n" + hello + "\n" + script + "\n"), fs::perms::owner_all);
    }
    void start(const std::string& type, const std::string& script, const std::string& settings = "")
    {
        // The script is written before a child can start. A test may call writeProgram() again
        // later, and children started from then on run the new script.
        writeProgram(script);
        parameters.type = type;
        AccesserFixture::start(getPluginFactory().create(type, "worker", parameters), settings);
    }
    /// The /proc folder of the next child that starts.
    std::string awaitChild()
    {
        // Takes the greeting out of `received`, so that repeated calls yield one child after the
        // other. `optionsFile` then belongs to the child returned last.
        const auto hello = awaitMessage("hello");
        optionsFile = valueAt(*hello, "/options");
        loop.settle();
        return "/proc/" + valueAt(*hello, "/pid");
    }
    /// Whether the child has ended and been reaped.
    bool goes(const std::string& child)
    {
        // A process that has ended but was not waited for keeps its folder in /proc, so only
        // reaping makes it vanish.
        return loop.runUntil([&] { return !fs::exists(child); });
    }
    /// Whether the child is still there, and has not been told to go either.
    bool stays(const std::string& child)
    {
        loop.settle();
        // A signal just sent may still be pending, which shows as a bit in ShdPnd while the
        // process looks alive. If the folder is gone, the text is empty, ShdPnd is not found, and
        // the result is false.
        const std::string status = readFile(child + "/status").value_or("");
        return status.find("zombie") == status.npos && status.find("ShdPnd:\t0000000000000000") != status.npos;
    }

    QKLPluginParamsExtern parameters = [] {
        QKLPluginParamsExtern child;
        // The first argument names the program. Those that a test adds behind it reach the child
        // through the options file, not on its command line.
        child.arguments = {"child"};
        return child;
    }();
    std::string optionsFile;
};

TEST_F(ExternAccesser, AChildGetsItsOptionsItsEnvironmentAndNothingElse)
{
    // Opened without O_CLOEXEC, so it would show up among the child's descriptors if they were
    // simply inherited.
    const QKLHandle careless(open("/dev/zero", O_RDONLY));
    // Ignored and blocked signals both outlast an exec. The checks of SigIgn and SigBlk below
    // therefore show that the child's were reset.
    std::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    setenv("INHERITED", "agent", 1);
    setenv("REPLACED", "agent", 1);
    // An argument that looks like an option, an empty one, and one with spaces, markup, quotes and
    // a line break: each has to come back from the file unchanged.
    const Texts arguments{"-a", "", " <two> 'words'\n"};
    parameters.arguments.insert(parameters.arguments.end(), arguments.begin(), arguments.end());
    // REPLACED must win over the agent's own value, and ADDED has to be split at its first equals
    // sign only, leaving "a=b" as the value.
    parameters.environment = {"REPLACED=plug-in", "ADDED=a=b"};

    // COUNT is exported before the `exec`, so it appears in the environment of `sleep`. Its value
    // 1 shows that the options file is the only argument.
    start("extern_single", R"(export COUNT=$#; )" + DEAF);
    const std::string child = awaitChild();
    // The greeting comes from the shell, before its `exec`. Without this wait, the checks below
    // might look at the shell's descriptors and environment instead of those of `sleep`.
    ASSERT_TRUE(
        loop.runUntil([&] { return readFile(child + "/stat").value_or("").find("(sleep) S") != std::string::npos; }));

    const auto options = QKLOptionsFileSerializer::read(optionsFile).value();
    EXPECT_EQ(options.arguments(), arguments);
    EXPECT_EQ(options.value("ZHQ_AGENT_ROOT"), root.path());
    EXPECT_EQ(options.value("uploads"), root / "uploads");
    EXPECT_EQ(fs::status(optionsFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Entries are separated by NULs. The one put in front lets the first entry match like the
    // others, and the NULs on both sides rule out a match with part of an entry.
    const std::string environment = '\0' + readFile(child + "/environ").value();
    for (const std::string entry : {"INHERITED=agent", "REPLACED=plug-in", "ADDED=a=b", "COUNT=1"})
        EXPECT_NE(environment.find('\0' + entry + '\0'), std::string::npos) << entry;

    std::map<std::string, std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(child + "/fd"))
        descriptors[entry.path().filename()] = fs::read_symlink(entry);
    const std::string pipe = descriptors["0"];
    EXPECT_THAT(pipe, testing::StartsWith("socket:"));
    // Input and output have to be the same socket, which the equal link texts prove, as they
    // contain its inode number.
    EXPECT_EQ(descriptors, (decltype(descriptors){{"0", pipe}, {"1", pipe}, {"2", "/dev/null"}}));

    const std::string status = readFile(child + "/status").value();
    EXPECT_THAT(status, testing::HasSubstr("SigBlk:\t0000000000000000"));
    // The last seven hexadecimal digits cover signals 1 to 28, SIGUSR1 among them. The nine digits
    // before are left open.
    EXPECT_THAT(status, testing::ContainsRegex("SigIgn:\t.{9}0000000\n"));
}

TEST_F(ExternAccesser, HowAChildEndsDecidesTheEvent)
{
    // Only exit code 12 means that the plug-in was not loaded. The second case closes the pipe
    // 0.05 seconds before it exits, so the event has to wait for the code. `kill -12` ends the
    // child by signal 12, which must not be confused with code 12 and counts as a loss, as do exit
    // code 0 and unreadable output.
    const struct {
        const char* script;
        RequestEvent event;
    } cases[] = {
        {"exit 12", PluginNotLoaded}, {"exec <&- >&-; sleep 0.05; exit 12", PluginNotLoaded}, {"exit 0", Lost},
        {"kill -12 $$", Lost},        {R"(printf 'garbage\0'; cat >/dev/null)", Lost},
    };
    start("extern", "");
    for (const auto& c : cases) {
        // The child of the round before is gone by now, so this request starts a new one, which
        // runs the new script.
        writeProgram(c.script);
        send("r");
        const std::string child = awaitChild();
        awaitEvent("r", c.event);
        EXPECT_TRUE(goes(child)) << c.script;
        EXPECT_FALSE(fs::exists(optionsFile)) << c.script;
        // Each round uses the id "r" again, and awaitEvent() would be content with an event left
        // from the last one.
        owner->events.clear();
    }
}

TEST_F(ExternAccesser, AChildThatClosesItsPipeAndRunsOnIsKilledLater)
{
    start("extern", "exec <&- >&-; " + DEAF);
    send("r");
    const std::string child = awaitChild();
    // The loss is reported as soon as the pipe closes, although the process lives on until its
    // twenty seconds are over.
    awaitEvent("r", Lost);
    EXPECT_TRUE(stays(child));
    loop.advance(20s);
    EXPECT_TRUE(goes(child));
}

TEST_F(ExternAccesser, AChildThatIgnoresACancelIsKilledAfterTwentySeconds)
{
    start("extern", DEAF);
    send("r");
    const std::string child = awaitChild();
    cancel("r");
    loop.settle();
    // The sender hears of the cancel at once; only the child gets time to comply.
    EXPECT_EQ(owner->events, (Events{{"r", Cancelled}}));

    // Fifteen seconds and then five: the child must outlive the first step and be killed by the
    // end of the second.
    loop.advance(15s);
    EXPECT_TRUE(stays(child));
    loop.advance(5s);
    EXPECT_FALSE(stays(child));
    EXPECT_TRUE(goes(child));
}

TEST_F(ExternAccesser, ASingleChildIsKilledTwentySecondsAfterACancelAndReplaced)
{
    start("extern_single", DEAF);
    const std::string child = awaitChild();
    send("r");
    send("other");
    cancel("r");
    loop.advance(15s);
    EXPECT_TRUE(stays(child));

    loop.advance(5s);
    EXPECT_FALSE(stays(child));
    awaitEvent("r", Cancelled);
    // Both requests run in the same child, so killing it for "r" also costs the other one, which
    // nobody cancelled and which is therefore lost.
    awaitEvent("other", Lost);
    EXPECT_EQ(std::ranges::count(owner->events, "r", &Owner::Event::first), 1);
    // The replacement is not started at once, but within three more seconds.
    loop.advance(3s);
    EXPECT_NE(awaitChild(), child);
}

TEST_F(ExternAccesser, ASingleChildThatEndsACancelledRequestInTimeIsSpared)
{
    // It answers the request that it reads first, and then nothing more.
    start("extern_single",
          R"(head -c 1 >/dev/null; printf '<packet id="r"><target>client</target></packet>\0'; )" + DEAF);
    const std::string child = awaitChild();
    send("r");
    cancel("r");
    send("other");
    awaitMessage("r");

    loop.advance(20s);
    // Moves the clock well past the deadline of the cancel, so that a kill merely put off would
    // show as well.
    loop.advance(20s);
    EXPECT_TRUE(stays(child));
    EXPECT_EQ(state("processing_message_size"), 1) << "the other request still runs";
    for (const auto& [id, event] : owner->events)
        EXPECT_TRUE(event == Queued || event == Dispatched) << id << " " << static_cast<int>(event);
}

TEST_F(ExternAccesser, ASingleChildThatIsKilledForACancelIsHeardNoMore)
{
    // It answers the request that it reads first only when told to, and then says that it has.
    const std::string go = root / "go";
    const std::string answered = root / "answered";
    start("extern_single", "head -c 1 >/dev/null; while [ ! -e '" + go + "' ]; do sleep 0.01; done; " +
                               R"(printf '<packet id="r"><target>client</target></packet>\0'; touch ')" + answered +
                               "'; " + DEAF);
    const std::string child = awaitChild();
    send("r");
    cancel("r");
    loop.settle();

    // The answer waits in the pipe, unread, when the twenty seconds end: too late to spare the child.
    root.write("go", "");
    const auto patience = std::chrono::steady_clock::now() + 30s;
    // Sleeps instead of running the loop, because the loop would read the answer and so spare the
    // child. The limit is in real time, since the loop's clock moves only when told to.
    while (!fs::exists(answered) && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(answered));
    loop.advance(20s);
    awaitEvent("r", Cancelled);
    EXPECT_TRUE(goes(child));
    loop.settle();
    EXPECT_EQ(std::ranges::count(owner->received, "r", &QKLMessage::id), 0) << "a second answer";
}

TEST_F(ExternAccesser, ACancelThatFindsASingleChildsPipeFullReachesItOnceItReads)
{
    // It reads nothing until told to, and then keeps all that it reads.
    const std::string go = root / "go";
    const std::string input = root / "input";
    start("extern_single", "while [ ! -e '" + go + "' ]; do sleep 0.01; done; exec cat >'" + input + "'");
    awaitChild();
    send("r");
    // 4 << 20 is 4,194,304 bytes of padding, more than the pipe takes while nobody reads, so
    // whatever is sent next has to wait behind it.
    send("large", "<pad>" + std::string(4 << 20, 'x') + "</pad>");
    ASSERT_TRUE(loop.runUntil([&] { return state("queue_size") == 0; })) << "it fills the pipe";
    ASSERT_EQ(cancel("r"), 0);
    ASSERT_EQ(cancel("r"), 0);
    // Marks the end: once this request has been read, a second cancel sent before it would have
    // been read too.
    send("last");

    root.write("go", "");
    std::vector<QKLMessageHolder> read;
    ASSERT_TRUE(loop.runUntil([&] {
        const std::string bytes = readFile(input).value_or("");
        // The file is parsed from its start on each pass, since the last packet may have been
        // incomplete before. isComplete() gives the length of the packet at `at`, or 0 if its end
        // is not there yet, which stops the scan.
        read.clear();
        for (std::size_t at = 0, length = 0; (length = QKLMessage::isComplete(bytes.data() + at, bytes.size() - at));
             at += length)
            read.emplace_back(QKLMsgFactory::createNew(bytes.data() + at, length));
        return !read.empty() && read.back()->id() == "last";
    }));
    const auto cancelsR = [](const QKLMessageHolder& message) {
        return message->root().value("data/system/cancel/message_id") == "r";
    };
    EXPECT_EQ(std::ranges::count_if(read, cancelsR), 1) << "one while it is on its way";

    // It does not end the request in time.
    loop.advance(20s);
    awaitEvent("r", Cancelled);
}

TEST_F(ExternAccesser, ARequestForAPoolChildWhosePipeIsFullIsRefusedOnce)
{
    // It asks something of its own, which gives it an index, and then reads nothing.
    start("extern", R"(printf '<packet id="sub" flags="3"><target>elsewhere</target></packet>\0'; )" + DEAF);
    send("r", "<pad>" + std::string(4 << 20, 'x') + "</pad>");
    const std::string child = awaitChild();
    // The index given to the child's own request is its address: a packet with it in `<dst>` is
    // for this child and no other.
    const std::string index = valueAt(*awaitMessage("sub"), "/src/index");
    ASSERT_TRUE(loop.runUntil([&] { return state("queue_size") == 0; })) << "it fills the pipe";

    const auto addressed = fromXml("<packet id='x' flags='2'><origin>peer</origin><target>worker</target><dst><index>" +
                                   index + "</index></dst><data/></packet>");
    EXPECT_FALSE(accesser->send(addressed->clone())) << "its sender answers it";
    // "/proc/" has six characters, so "/proc/123" leaves "123". The child's death is what could
    // bring about a second answer to "x", and the loss of "r" shows that it has been dealt with.
    ASSERT_EQ(kill(std::stoi(child.substr(std::string("/proc/").size())), SIGKILL), 0);
    awaitEvent("r", Lost);
    loop.settle();
    EXPECT_EQ(std::ranges::count(owner->events, Owner::Event("x", Lost)), 0) << "a second answer";
}

TEST_F(ExternAccesser, ARequestWaitsForAnotherChildWhileTheIdleOnesPipeIsFull)
{
    // It answers the request as soon as it has begun to read it, and then reads nothing.
    start("extern", R"(head -c 1 >/dev/null; printf '<packet id="r"><target>client</target></packet>\0'; )" + DEAF);
    send("r", "<pad>" + std::string(4 << 20, 'x') + "</pad>");
    const std::string first = awaitChild();
    awaitMessage("r");
    // The child counts as free because it has answered, though most of the padding is still
    // unsent.
    ASSERT_EQ(state("pool_free"), 1);

    send("next");
    const std::string second = awaitChild();
    EXPECT_NE(second, first);
    // Killing the second child loses "next", which proves that the request went to it and not to
    // the first.
    ASSERT_EQ(kill(std::stoi(second.substr(std::string("/proc/").size())), SIGKILL), 0);
    awaitEvent("next", Lost);
}

TEST_F(ExternAccesser, AnUrgentRequestAtTheLimitWaitsWhileTheIdleChildsPipeIsFull)
{
    start("extern", R"(head -c 1 >/dev/null; printf '<packet id="r"><target>client</target></packet>\0'; )" + DEAF,
          "<urgent_limit>1</urgent_limit>");
    send("r", "<pad>" + std::string(4 << 20, 'x') + "</pad>");
    const std::string first = awaitChild();
    awaitMessage("r");
    ASSERT_EQ(state("pool_free"), 1);

    // With the limit at 1 no second child may start, and the idle one cannot take anything, so the
    // request can only queue.
    send("urgent", "", "priority='-2000'");
    loop.settle();
    EXPECT_EQ(state("pool_total"), 1) << "a child beyond the limit";
    EXPECT_EQ(state("queue_size"), 1);

    ASSERT_EQ(kill(std::stoi(first.substr(std::string("/proc/").size())), SIGKILL), 0);
    // The death of the first child makes room under the limit, and the queued request starts its
    // successor without being sent again.
    const std::string second = awaitChild();
    ASSERT_EQ(kill(std::stoi(second.substr(std::string("/proc/").size())), SIGKILL), 0);
    awaitEvent("urgent", Lost);
}

TEST_F(ExternAccesser, AnUrgentRequestThatWaitsForTheIdleChildsPipeGoesOutOnceThatWouldTakeIt)
{
    // It answers the request as soon as it has begun to read it, and reads most of the rest once it is told to.
    const std::string go = root / "go";
    // Of the more than 4,194,304 bytes the child reads 3,400,000, which leaves about 794,000. The
    // request thus has to go out before the pipe has been emptied.
    start("extern",
          R"(head -c 1 >/dev/null; printf '<packet id="r"><target>client</target></packet>\0'; )"
          "while [ ! -e " +
              go + " ]; do sleep 0.01; done; head -c 3400000 >/dev/null; " + DEAF,
          "<urgent_limit>1</urgent_limit>");
    send("r", "<pad>" + std::string(4 << 20, 'x') + "</pad>");
    const std::string child = awaitChild();
    awaitMessage("r");
    send("urgent", "", "priority='-2000'");
    loop.settle();
    ASSERT_EQ(state("queue_size"), 1);

    root.write("go", "");
    // The clock stands still here, so no timer can help: the pool has to notice by itself that the
    // pipe takes data again.
    EXPECT_TRUE(loop.runUntil([&] { return state("queue_size") == 0; })) << "nothing wakes the pool";
    EXPECT_EQ(state("pool_total"), 1);
    ASSERT_EQ(kill(std::stoi(child.substr(std::string("/proc/").size())), SIGKILL), 0);
    awaitEvent("urgent", Lost);
}

TEST_F(ExternAccesser, ATimeoutKillsTheChildAndCountsAsALoss)
{
    start("extern", DEAF);
    send("r");
    const std::string child = awaitChild();
    loop.advance(300s);
    // Half a second after the limit the child has already been killed. A timeout does not grant
    // the twenty seconds that a cancel does.
    loop.advance(500ms);
    EXPECT_FALSE(stays(child));
    awaitEvent("r", Lost);
    EXPECT_TRUE(goes(child));
}

TEST_F(ExternAccesser, NoChildIsLeftByAReconfigurationOrByTheEnd)
{
    start("extern", R"(printf '<packet id="r"><target>client</target></packet>\0'; )" + DEAF);
    const auto startIdleChild = [&] {
        send("r");
        const std::string child = awaitChild();
        awaitMessage("r");
        return child;
    };
    const std::string outdated = startIdleChild();
    accesser->reconfigure();
    loop.settle();
    // An idle child with an outdated configuration also gets twenty seconds to leave.
    loop.advance(20s);
    EXPECT_FALSE(stays(outdated));
    EXPECT_TRUE(goes(outdated));

    // This child is outdated by the second reconfiguration, so the next request starts another
    // one. When the accesser ends, one child is in its grace period and one is current, and only
    // the current one goes within half a second.
    const std::string inItsGrace = startIdleChild();
    accesser->reconfigure();
    const std::string last = startIdleChild();
    accesser->terminate(nullptr, nullptr);
    loop.settle();
    loop.advance(500ms);
    EXPECT_EQ(owner->ends, 1);
    EXPECT_TRUE(goes(last));

    EXPECT_TRUE(stays(inItsGrace));
    // Drops what the loop still had planned, including the end of the grace period. The child has
    // to be gone when this returns, as the next line does not wait.
    loop->clear();
    EXPECT_FALSE(fs::exists(inItsGrace));
    EXPECT_TRUE(fs::is_empty(root / "uploads"));
}

TEST_F(ExternAccesser, APoolCancelsWhatItRunsForASenderThatIsGone)
{
    const std::string elsewhere = "<host>" + QKLEID::generate().toString() + "</host>";
    // What the notice names has to match the request: index 2 does not cancel index 1, and target
    // "bob" does not cancel "ann". What it leaves out matches anything, so a notice with the bare
    // origin "link" cancels requests with any index or target from there.
    const struct {
        std::string request, notice;
        bool cancels;
    } cases[] = {
        {"<origin>ann</origin>", "<origin>ann</origin>", true},
        {"<origin>bob</origin>", "<origin>ann</origin>", false},
        {"<origin>op</origin><src><index>1</index></src>", "<origin>op</origin><src><index>2</index></src>", false},
        {"<origin>op</origin><src><index>3</index></src>", "<origin>op</origin><src><index>3</index></src>", true},
        {"<origin>link</origin><src><index>4</index>" + elsewhere + "</src>", "<origin>link</origin>", true},
        // The clients of another agent all have its link as their origin here.
        {"<origin>link</origin><src><target>ann</target></src>", "<origin>link</origin><src><target>ann</target></src>",
         true},
        {"<origin>link</origin><src><target>ann</target></src>", "<origin>link</origin>", true},
        {"<origin>link</origin><src><target>ann</target></src>", "<origin>link</origin><src><target>bob</target></src>",
         false},
    };
    start("extern", "cat >/dev/null");
    for (const auto& c : cases) {
        accesser->send(fromXml("<packet id='r' flags='2'>" + c.request + "</packet>").release());
        EXPECT_EQ(accesser->handleDisconnected(*fromXml("<packet>" + c.notice + "</packet>")), c.cancels) << c.request;
        loop.settle();
        // Empties the events for the next case, which uses the same id. Where nothing is
        // cancelled, no event at all may have come.
        EXPECT_EQ(std::exchange(owner->events, {}), (c.cancels ? Events{{"r", Cancelled}} : Events{})) << c.request;
    }
}

TEST_F(ExternAccesser, AMissingProgramFailsTheRequestAtOnceAndLeavesNoFileBehind)
{
    // Replaces the program's name, so the script that start() writes is never run.
    parameters.arguments = {root / "bin/missing"};
    start("extern", DEAF);
    send("r");
    EXPECT_EQ(findError(*awaitMessage("r"))->code, ErrorCode::Execute);
    // The failure arrives as an answer with an error code. An event on top of it would be a second
    // answer.
    EXPECT_EQ(owner->events, Events{});
    EXPECT_EQ(getErrorMessage(), "Can't execute \"" + root / "bin/missing" + "\" : " + formatWin32Error(ENOENT));
    EXPECT_TRUE(fs::is_empty(root / "uploads"));
    EXPECT_EQ(state("queue_size"), 0);

    // The limits that hold when the settings name none.
    EXPECT_EQ(state("queue_limit"), 10);
    EXPECT_EQ(state("normal_limit"), 10);
    EXPECT_EQ(state("heavy_limit"), 20);
    EXPECT_EQ(state("urgent_dyn_limit"), 4);
}

TEST_F(ExternAccesser, TheExecuterKillsOnlyWithForce)
{
    writeProgram("read code; exit $code");
    QKLExternProgramExecuter executer({"child"});
    QKLHandlePtr pipes[2];
    int pids[2] = {};
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(executer.createProcess(pipes[n], pipes[n], pids[n]), 0);

    int exitCode = -1;
    // Without force, a child that does not end within the millisecond is left running and the exit
    // code stays untouched. The forced call reaps its child before it returns, but sets no exit
    // code either.
    executer.terminateProcess(pids[0], exitCode, false, 1ms);
    executer.terminateProcess(pids[1], exitCode, true, 1ms);
    EXPECT_EQ(exitCode, -1);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[1])));

    // Reaches the first child only if it survived the call without force. It then exits with the
    // code it reads, and the executer forgets it once that code has been collected.
    ASSERT_EQ(write(pipes[0]->getHandle(), "7\n", 2), 2);
    executer.terminateProcess(pids[0], exitCode, false, 30s);
    EXPECT_EQ(exitCode, 7);
    EXPECT_FALSE(executer.process(pids[0]));
}

TEST_F(ExternAccesser, ADetachedCommandLineKeepsItsArgumentsWhole)
{
    // Quotes, a variable and a command substitution: a file with exactly this name appears only if
    // no shell on the way has interpreted any of it.
    const std::string awkward = "it's $HOME; `true` \"x\"";
    const std::string line = HWExec::GetCommanLineFromArgs({"touch", root / awkward});
    ASSERT_EQ(HWExec::exec({"cmd", "/C", line}, HWExec::DETACHED), 0);
    // A detached command is not waited for, so its effect has to be polled. A program that cannot
    // be started is still reported at once, as -1.
    EXPECT_TRUE(loop.runUntil([&] { return fs::exists(root / awkward); }));
    EXPECT_EQ(HWExec::exec({root / "missing"}, HWExec::DETACHED), -1);
}

}  // namespace
}  // namespace QKL::Test
