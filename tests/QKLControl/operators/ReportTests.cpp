#include "QKLEnvironment/QKLEnvCache.h"
#include "support/OperatorBench.h"
#include "support/TestRoot.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::ElementsAre;

class Operator : public Scripted<QKLOperatorFunctionalPrototype> {
public:
    Operator()
    {
        on("good", [](auto*, auto* reply) { addOk(reply); });
        on("task", [this](auto* request, auto* reply) {
            reportStart(request);
            callback("half way");
            if (request->contains("fail"))
                addError(reply, QKLErrors, ErrorCode::Execute, "x");
            reportFinish(request);
        });
        on("slow", [this](auto* request, auto* reply) {
            if (reportTimeout(request, *request->intValue()) != 0)
                return;
            callback("still here");
            addOk(reply);
        });
    }
};

struct Reports : testing::Test, OperatorBench<Operator> {
    /// One line for each message: state, percent and text of a report, the seconds of an announcement, or else
    /// what it is.
    static std::vector<std::string> story(const Messages& messages)
    {
        std::vector<std::string> lines;
        for (const auto& message : messages) {
            if (const auto progress = message->root().get<QKLRequestProgressData>("data/progress"))
                lines.push_back(formatText("%d %d %s", progress->state, progress->percent, progress->info.toString()));
            else if (message->flags() == (Flag::More | Flag::NewTimeout))
                lines.push_back(formatText("announce %d", message->timeout()));
            else
                lines.emplace_back(hasFlag(*message, Flag::Reposted) ? "repost" : "answer");
        }
        return lines;
    }

    const TestRoot root;
};

TEST_F(Reports, ATaskReportsToARequesterWhoAsks)
{
    EXPECT_THAT(story(ask("<task/>")), ElementsAre("answer"));

    const auto replies = ask("<task/>", "flags='18' progress='1'");
    ASSERT_THAT(story(replies), ElementsAre("1 0 Operation is started", "2 -1 half way",
                                            "3 100 Operation is finished successfully.", "answer"));
    EXPECT_EQ(replies[0]->flags(), Flag::More);
    EXPECT_EQ(replies[0]->id(), "7");
    EXPECT_EQ(valueAt(*replies[0], "/data/progress/operation"), "op.task");

    EXPECT_EQ(story(ask("<task><fail/></task>", "flags='2' progress='1'")).at(2),
              "4 100 Operation is finished with errors: Error, executing cmd x..");
}

TEST_F(Reports, SeveralCommandsMakeOneTask)
{
    const auto replies = ask("<good/><task/><unknown/>", "flags='2' progress='1'");
    ASSERT_THAT(story(replies),
                ElementsAre("1 0 Operations are started", "2 0 Executing operation", "1 0 Operation is started",
                            "2 -1 half way", "3 100 Operation is finished successfully.",
                            "4 0 Operations are finished with errors.", "answer"));
    const auto executing = replies[1]->root().get<QKLRequestProgressData>("data/progress")->info;
    EXPECT_EQ(executing.getParameter("task_id")->getMessage(), "7");
    EXPECT_EQ(executing.getParameter("child_id")->getMessage(), replies[2]->id());
    for (const int own : {0, 1, 5, 6})
        EXPECT_EQ(replies[own]->id(), "7");

    EXPECT_EQ(story(ask("<task/><good/>", "flags='2' progress='1'")).at(5),
              "3 0 Operations are finished successfully.");
    EXPECT_THAT(story(ask("<good/><good/>", "flags='2' progress='1'")), ElementsAre("answer"));
}

TEST_F(Reports, ALoggedTaskAlsoReportsToTheLogSubscription)
{
    const std::string fromAnInstance = "<src><index>3</index></src>";
    const auto both = ask("<task/>", "flags='2' log='1' progress='1'", fromAnInstance);
    EXPECT_THAT(both.at(0)->targets(), ElementsAre("client", LOG_SUBSCRIPTION));
    EXPECT_EQ(valueAt(*both[0], "/dst/index"), "3");

    const auto logOnly = ask("<task/>", "flags='2' log='1'", fromAnInstance);
    EXPECT_THAT(logOnly.at(0)->targets(), ElementsAre(LOG_SUBSCRIPTION));
    EXPECT_EQ(valueAt(*logOnly[0], "/dst/index"), "(missing)");
    EXPECT_THAT(logOnly.back()->targets(), ElementsAre("client"));
}

TEST_F(Reports, ATaskIsDescribedByItsEnvironments)
{
    const auto known = [](const char* type) {
        QKLEnv environment;
        environment.eid = QKLEID::generate();
        environment.kind = type;
        envCache()->put(environment);
        return environment.eid;
    };
    const struct {
        QKLEIDList environments;
        const char* text;
    } cases[] = {
        {{}, "Operation"},
        {{known("karvessa"), QKLEID::generate(), known("karvessa")}, "Operation with the Container(s) %env%"},
        {{known("karvessa"), known("tembrook")}, "Operation with the Container %env%"},
        {{known("tembrook")}, "Operation with the Virtual Machine %env%"},
        {{known("generic")}, "Operation with the Hardware Node %env%"},
    };
    for (const auto& c : cases) {
        op->m_environments = c.environments;
        QKLInfo info;
        op->makeProgressInfo(info);
        EXPECT_EQ(info.getMessage(), c.text);
    }
}

TEST_F(Reports, ATimeoutIsAnnouncedUnlessTheRequestMustAndCanGoBackToTheQueue)
{
    // The second announcement stands in for the progress that nobody asked for.
    const std::vector<std::string> announced{"announce 100", "announce 100", "answer"}, reposted{"repost"};
    const struct {
        std::string commands, header;
        const std::vector<std::string>& story;
    } cases[] = {
        {"<slow>100</slow>", "flags='2' timeout_limit='101' timeout='5'", announced},
        {"<slow>100</slow>", "flags='2' timeout_limit='100' timeout='500'", reposted},
        {"<slow>100</slow>", "flags='2' timeout='101'", announced},
        {"<slow>100</slow>", "flags='2'", reposted},
        {"<slow>100</slow>", "flags='6' timeout='100'", announced},
        {"<slow>100</slow>", "flags='6' timeout='50'", reposted},
        {"<good/><slow>100</slow>", "flags='2'", announced},
        {"<slow>100</slow><good/>", "flags='2'", reposted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(story(ask(c.commands, c.header)), c.story) << c.commands << c.header;
}

TEST_F(Reports, ARepostedRequestComesBackOnlyToThisOperatorAndRunsOnce)
{
    auto again = std::move(ask("<slow>1200</slow><good/>", "flags='19'", "<target>other</target>").at(0));
    EXPECT_EQ(again->id(), "7");
    EXPECT_EQ(again->origin(), "client");
    EXPECT_THAT(again->targets(), ElementsAre("op"));
    EXPECT_EQ(again->flags(), Flag::WantsReply | Flag::Reposted | Flag::Complex);
    EXPECT_EQ(again->timeout(), 1200);

    EXPECT_EQ(outline(deliver(std::move(again))), "- | - | op(ok) op(ok)");
}

}  // namespace
}  // namespace QKL::Test
