// External programs as operators of a running agent.
#include "QKLCommon/QKLFiles.h"
#include "QKLControl/operators/QKLErrors.h"
#include "support/Agent.h"
#include "support/Promptly.h"

#include <gmock/gmock.h>

#include <csignal>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;

const std::string ECHO = "<echo><text>hi</text></echo>";

class ExternPlugins : public testing::Test {
protected:
    void declare(const std::string& name, const std::string& type, const std::string& fields)
    {
        agent.declareProgram(name, type, fields);
    }
    void declareScript(const std::string& name, const std::string& script)
    {
        fs::permissions(agent.root().write("bin/" + name, "#!/bin/sh\n" + script + "\n"), fs::perms::owner_all);
        declare(name, "extern", "<path>" + name + "</path>");
    }

    static bool echoes(Client& client, const std::string& target)
    {
        return valueAt(client.call(target, ECHO), "/data/" + target + "/echo/text") == "hi";
    }

    /// `alone`: one child of `sample_extern` for all requests.
    void declareSingleChild()
    {
        declare("alone", "extern_single",
                "<path>sample_extern</path><arguments><argument>alone</argument></arguments>");
    }

    /// Returns the id of a request in which a child of `target` is now asleep, for `ms`.
    static std::string putToSleep(Client& client, const std::string& target = "sample_extern", int ms = 600000)
    {
        QKLMessageHolder sleep = request(target, "<sleep><ms>" + std::to_string(ms) + "</ms></sleep>");
        sleep->setReportProgress(true);
        const std::string id = client.send(std::move(sleep));
        EXPECT_NE(valueAt(client.receive(), "/data/progress"), "(missing)");
        return id;
    }

    Agent agent{Agent::Stopped};
};

TEST_F(ExternPlugins, ChildProcessesAnswerAndHoldNothingButTheirPipe)
{
    declareSingleChild();
    declareScript("inspector", R"(exec ls -l /proc/self/fd/ >"${1%/*}/../descriptors")");
    agent.start();
    auto client = agent.connect();
    EXPECT_EQ(agent.children().size(), 1u);

    EXPECT_TRUE(echoes(client, "alone"));
    EXPECT_TRUE(echoes(client, "sample_extern"));
    EXPECT_EQ(
        valueAt(client.call("sample_extern", "<bulk><size>3000000</size></bulk>"), "/data/sample_extern/bulk").size(),
        3000000u);
    EXPECT_EQ(agent.children().size(), 2u);

    client.call("inspector", ECHO);
    const std::string listing = readFile(agent.root() / "descriptors").value();
    EXPECT_THAT(listing, testing::MatchesRegex("total 0\n[^\n]* 0 -> socket:[^\n]*\n[^\n]* 1 -> [^\n]*\n"
                                               "[^\n]* 2 -> /dev/null\n[^\n]* 3 -> /proc/[0-9]+/fd\n"));
}

TEST_F(ExternPlugins, AChildIsReachedThroughARelayAndRelaysItself)
{
    agent.start();
    auto client = agent.connect();
    EXPECT_EQ(valueAt(client.call("sample", "<relay><to>sample_extern</to></relay>"), "/data/sample/ok"), "");
    EXPECT_EQ(valueAt(client.call("sample_extern", "<relay><to>sample</to></relay>"), "/data/sample_extern/ok"), "");
}

TEST_F(ExternPlugins, AChildThatFailsHarmsNothingElse)
{
    declareScript("unloadable", "exit 12");
    declareScript("babbler", R"(printf 'garbage\0'; exec sleep 600)");
    declare("missing", "extern", "<path>missing</path>");
    declare("missing_single", "extern_single", "<path>missing</path>");
    declare("pathless", "extern", "");
    agent.start();
    EXPECT_THAT(agent.log(), testing::HasSubstr("plugin type 'extern' needs a program: give pathless"));

    for (int run = 0; run < 2; ++run) {
        auto client = agent.connect();
        const std::string id = putToSleep(client);
        ASSERT_EQ(agent.children().size(), 1u);
        kill(agent.children().front(), SIGKILL);
        EXPECT_EQ(errorCode(client.finalReply(id)), ErrorCode::Incomplete);

        EXPECT_EQ(errorCode(client.call("unloadable", ECHO)), ErrorCode::PluginNotLoaded);
        EXPECT_EQ(errorCode(client.call("babbler", ECHO)), ErrorCode::Incomplete);
        EXPECT_EQ(errorCode(client.call("pathless", ECHO)), ErrorCode::TargetNotFound);
        EXPECT_EQ(errorCode(client.call("missing", ECHO)), ErrorCode::Execute);
        EXPECT_EQ(errorCode(client.call("missing_single", ECHO)), ErrorCode::Execute);
        EXPECT_TRUE(echoes(client, "sample_extern"));
        EXPECT_TRUE(echoes(client, "sample"));
        EXPECT_TRUE(agent.awaitLog("missing: Can't execute"));
        agent.restart();
    }
}

TEST_F(ExternPlugins, ACancelThatIsRepeatedCostsASingleChildsAccesserNothingMore)
{
    declareSingleChild();
    agent.start();
    auto client = agent.connect();
    const std::string id = putToSleep(client, "alone");

    // All of them well within the twenty seconds after the first, when the child, which sleeps on, would be killed.
    constexpr int BATCHES = SANITIZED ? 10 : 100;
    constexpr int BATCH = 500;
    const std::size_t before = residentFromNow(agent.pid());
    for (int batch = 0; batch < BATCHES; ++batch) {
        std::vector<std::string> cancels;
        for (int index = 0; index < BATCH; ++index)
            cancels.push_back(client.send(request("", "<cancel><message_id>" + id + "</message_id></cancel>")));
        for (const std::string& cancel : cancels)
            ASSERT_EQ(errorCode(client.finalReply(cancel)), 0);
    }
    if (!SANITIZED) {
        EXPECT_LT(statusOf(agent.pid(), "VmHWM") - before, 2u << 20);
    }
}

TEST_F(ExternPlugins, ACancelOfASingleChildsRequestThatEndsInTimeSparesTheNextOfTheSameID)
{
    declareSingleChild();
    agent.start();
    auto client = agent.connect();
    const auto child = agent.children();
    const std::string id = putToSleep(client, "alone", 1000);
    ASSERT_EQ(errorCode(client.call("", "<cancel><message_id>" + id + "</message_id></cancel>")), 0);
    ASSERT_EQ(errorCode(client.finalReply(id)), 0) << "it ignores the cancel and ends in time";

    // It began after the cancel, and still runs when the twenty seconds after that end.
    QKLMessageHolder next = request("alone", "<sleep><ms>20000</ms></sleep>");
    next->setID(id);
    client.send(std::move(next));
    EXPECT_EQ(errorCode(client.finalReply(id)), 0);
    EXPECT_EQ(agent.children(), child);
}

TEST_F(ExternPlugins, AGlobalCancelOfASingleChildsRequestSparesOneOfTheSameIDThatBeganAfterIt)
{
    declareSingleChild();
    agent.start();
    auto ann = agent.connect();
    auto carol = agent.connect();
    const auto child = agent.children();
    const std::string id = putToSleep(ann, "alone", 1000);
    ASSERT_EQ(errorCode(ann.call("", "<cancel><message_id>" + id + "</message_id><global/></cancel>")), 0);

    // Another's, which nobody cancels, sent while the first runs and running on well past the twenty seconds.
    QKLMessageHolder later = request("alone", "<sleep><ms>22000</ms></sleep>");
    later->setID(id);
    carol.send(std::move(later));
    ASSERT_EQ(errorCode(ann.finalReply(id)), 0) << "it ignores the cancel and ends in time";
    EXPECT_EQ(errorCode(carol.finalReply(id)), 0);
    EXPECT_EQ(agent.children(), child);
}

TEST_F(ExternPlugins, NoChildOutlivesTheAgent)
{
    agent.start();
    auto client = agent.connect();
    const std::string cancelled = putToSleep(client);
    putToSleep(client);
    EXPECT_TRUE(echoes(client, "sample_extern"));
    client.call("", "<cancel><message_id>" + cancelled + "</message_id></cancel>");
    EXPECT_EQ(errorCode(client.finalReply(cancelled)), ErrorCode::Cancelled);

    const auto running = agent.children();
    EXPECT_EQ(running.size(), 3u);
    agent.stop();
    for (const pid_t child : running)
        EXPECT_FALSE(fs::exists(formatText("/proc/%d", child)));
    EXPECT_TRUE(fs::is_empty(agent.root() / "uploads"));
}

}  // namespace
}  // namespace QKL::Test
