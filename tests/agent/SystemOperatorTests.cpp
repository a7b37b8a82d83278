#include "QKLCommon/QKLFiles.h"
#include "QKLRequest/QKLRequestHandler.h"
#include "support/Agent.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const std::string PRODUCT_CODE = "{6F2a-41}";
const std::string DISTRIBUTE =
    "<distribute><dst><address>node</address><name>admin</name><password>remote-secret</password></dst></distribute>";

void setProductCode(const Agent& agent, const std::string& code)
{
    const std::string name = "<name>ProductCode</name>";
    agent.root().write("etc/registry.xml",
                       R"(<data><entry><key>SOFTWARE\Other</key>)" + name +
                           R"(<value>1</value></entry><entry><key>Software\Tembrook\NXR\Agent</key>)" + name +
                           "<value>" + code + "</value></entry></data>");
}

/// Gives the agent a script that notes its own path and its arguments, and what the shutdown program says.
void makeUninstallable(const Agent& agent)
{
    setProductCode(agent, PRODUCT_CODE);
    const std::string notes = agent.root() / "uninstalled";
    agent.root().write("distribution/uninstall.cmd", R"({ printf '%s\n' "$0" "$@"; [ -z "$4" ] || "$4"; } >)" + notes +
                                                         ".new; mv " + notes + ".new " + notes + "\n");
    agent.root().write("distribution/QKLShutdown.exe", "#!/bin/sh\necho shut down\n");
}

std::string awaitScript(const Agent& agent)
{
    const std::string notes = agent.root() / "uninstalled";
    EXPECT_TRUE(eventually([&] { return fentryExists(notes); }));
    const auto text = readFile(notes).value_or("");
    removeFile(notes);
    return text;
}

std::string failureOf(Client& client, const std::string& command)
{
    const auto error = findError(*client.call("", command)).value_or(QKLRequestErrorData());
    return std::to_string(error.code) + " " + error.text;
}

TEST(Uninstall, RunsACopyOfTheScriptWhateverItsPathHolds)
{
    const struct {
        const char* systemRoot;
        const char* folder;
    } cases[] = {{"", "drives/c/Temp/"}, {R"(D:\it's $HOME `id`; *)", "drives/d/it's $HOME `id`; */Temp/"}};

    for (const auto& c : cases) {
        setenv("SystemRoot", c.systemRoot, 1);
        Agent agent;
        unsetenv("SystemRoot");
        makeUninstallable(agent);
        const std::string folder = agent.root() / c.folder;
        const std::string script = folder + "uninstall.cmd\n";
        const std::string arguments = script + PRODUCT_CODE + "\n10\n" + script;
        auto client = agent.connect();

        EXPECT_TRUE(client.call("", "<uninstall/>")->body().contains("system/ok"));
        EXPECT_EQ(awaitScript(agent), arguments + "\n");
        EXPECT_TRUE(client.call("", "<uninstall><with_shutdown/></uninstall>")->body().contains("system/ok"));
        EXPECT_EQ(awaitScript(agent), arguments + folder + "QKLShutdown.exe\nshut down\n");
    }
}

TEST(Uninstall, RunsNothingWithoutASoundProductCodeAndFreshCopies)
{
    Agent agent;
    auto client = agent.connect();
    const std::string failed = "426 Agent uninstall failed : ";
    EXPECT_EQ(failureOf(client, "<uninstall/>"), failed + "cannot find product code");

    makeUninstallable(agent);
    for (const char* code : {"1;reboot", "$(id)", "1 2", "é"}) {
        setProductCode(agent, code);
        EXPECT_THAT(failureOf(client, "<uninstall/>"), HasSubstr(failed + "the product code may hold only")) << code;
    }

    setProductCode(agent, PRODUCT_CODE);
    fs::create_directories(agent.root() / "drives/c/Temp");
    for (const std::string name : {"QKLShutdown.exe", "uninstall.cmd"}) {
        const std::string original = agent.root() / "distribution/" + name;
        fs::rename(original, agent.root() / "drives/c/Temp/" + name);
        EXPECT_THAT(failureOf(client, "<uninstall><with_shutdown/></uninstall>"),
                    HasSubstr(failed + "can't copy \"" + original));
    }
    agent.stop();
    EXPECT_FALSE(fentryExists(agent.root() / "uninstalled"));
}

TEST(SystemOperator, NeedsItsRightAndReachesNoWindowsHost)
{
    Agent agent(Agent::Stopped);
    makeUninstallable(agent);
    agent.addUser("installer", {Right::Distribute});
    agent.addUser("admin", {Right::Inspect, Right::Configure, Right::Control});
    agent.start(6);

    auto admin = agent.login("admin");
    for (const char* target : {"", "system"}) {
        EXPECT_EQ(errorCode(admin.call(target, "<uninstall/>")), 414);
        EXPECT_EQ(errorCode(admin.call(target, DISTRIBUTE)), 414);
    }
    EXPECT_FALSE(fentryExists(agent.root() / "drives"));

    auto installer = agent.login("installer");
    EXPECT_EQ(failureOf(installer, DISTRIBUTE),
              "425 Distribute NXR to node failed : connection : [95] Operation not supported");
    EXPECT_EQ(errorCode(installer.call("", "<uninstall/>")), 0);
    EXPECT_THAT(awaitScript(agent), HasSubstr(PRODUCT_CODE));
    EXPECT_THAT(agent.log(), testing::Not(HasSubstr("remote-secret")));
}

}  // namespace
}  // namespace QKL::Test
