// Operators that ask other operators, here and on a slave.
#include "QKLControl/operators/QKLErrors.h"
#include "QKLRequest/QKLInfo.h"
#include "support/Agent.h"

#include <gmock/gmock.h>

#include <array>

namespace QKL::Test {
namespace {

const std::string LONG_SLEEP = "<sleep><ms>600000</ms></sleep>";

/// How the caller asks, and whom.
struct Road {
    const char* way;
    bool toSlave;
};

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.way << (road.toSlave ? "_to_slave" : "");
}

class SubRequests : public testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        if (GetParam().toSlave) {
            slave.emplace(Agent::Stopped);
            slave->join(master);
            slave->start();
            host = slave->eid();
        }
        master.addPlugin(QKL_CALLER_PLUGIN);
        master.start();
        client.emplace(master.connect());
    }

    QKLMessageHolder ask(const std::string& command, const std::string& more = "<to>sample</to>",
                         const std::string& caller = "caller") const
    {
        return request(caller, formatText("<ask><way>%s</way><host>%s</host><command>%s</command>%s</ask>",
                                          GetParam().way, host, command, more));
    }

    /// Sends the request and returns its id once the sub-request has reported its start.
    std::string start(QKLMessageHolder request)
    {
        request->setReportProgress(true);
        const auto id = client->send(std::move(request));
        awaitReport(*client, "Operation is started");
        return id;
    }

    static void awaitReport(Client& listener, const std::string& text)
    {
        std::optional<QKLRequestProgressData> report;
        while (!report || report->info.toString() != text)
            report = listener.receive()->root().get<QKLRequestProgressData>("data/progress");
    }

    Agent master{Agent::Stopped};
    std::optional<Agent> slave;
    std::optional<Client> client;
    std::string host;
};

TEST_P(SubRequests, TenAtOnceEachGetTheirOwnOutcome)
{
    for (const std::string caller : {"caller", "lone_caller"}) {
        std::vector<std::string> ids;
        for (int number = 0; number < 10; ++number) {
            const auto command = number % 3 == 0 ? formatText("<unknown%d/>", number)
                                                 : formatText("<echo><text>%d</text></echo>", number);
            ids.push_back(client->send(ask(command, "<to>sample</to>", caller)));
        }
        for (int number = 0; number < 10; ++number) {
            const auto output = "/data/" + caller;
            const auto reply = client->finalReply(ids[number]);
            if (number % 3 != 0) {
                EXPECT_EQ(valueAt(reply, output + "/echo/text"), std::to_string(number)) << toXml(*reply);
                continue;
            }
            EXPECT_EQ(errorCode(reply), 401) << toXml(*reply);
            EXPECT_THAT(valueAt(reply, output + "/error/message"), testing::HasSubstr(formatText("unknown%d", number)));
        }
    }
}

TEST_P(SubRequests, ProgressAndRoutingErrorsReachTheFirstRequester)
{
    EXPECT_EQ(errorCode(client->finalReply(start(ask("<sleep><ms>0</ms></sleep>")))), 0);
    EXPECT_EQ(errorCode(client->call(ask("<echo/>", "<to>nobody</to>"))), ErrorCode::TargetNotFound);
}

TEST_P(SubRequests, AConnectionCarriesFurtherRequestsAndThoseThatNeedMoreTime)
{
    const auto reply = client->call(ask("<sleep><ms>0</ms><timeout>1200</timeout></sleep>", "<to>sample</to><twice/>"));
    EXPECT_EQ(valueAt(reply, "/data/caller/ok"), "") << toXml(*reply);
}

TEST_P(SubRequests, AComplexOneIsCancelledWithTheInstanceThatSentIt)
{
    auto observer = (slave ? *slave : master).connect();
    ASSERT_EQ(errorCode(observer.call("", "<subscribe><name>log_subscription</name></subscribe>")), 0);

    const auto id = start(ask(LONG_SLEEP, "<to>sample</to><complex/>"));
    EXPECT_EQ(errorCode(client->call("", "<cancel><message_id>" + id + "</message_id></cancel>")), 0);
    EXPECT_EQ(errorCode(client->finalReply(id)), ErrorCode::Cancelled);
    awaitReport(observer, "The request was cancelled.");
}

TEST_P(SubRequests, TheAgentStopsWhileOneWaits)
{
    start(ask(LONG_SLEEP));
    master.stop();
}

const Road LOCAL_ROADS[] = {{"async", false}, {"sync", false}};
const Road SLAVE_ROADS[] = {{"async", true}, {"sync", true}, {"exclusive_async", true}, {"exclusive_sync", true}};

INSTANTIATE_TEST_SUITE_P(Local, SubRequests, testing::ValuesIn(LOCAL_ROADS));
INSTANTIATE_TEST_SUITE_P(Remote, SubRequests, testing::ValuesIn(SLAVE_ROADS));

class EarlyAnswers : public SubRequests {};

TEST_P(EarlyAnswers, SeveralCommandsAreAcceptedAtOnceAndEachReportsItsOwnOutcomeLater)
{
    auto both = ask("<echo/>", "<to>nobody</to>");
    both->body().child("caller")->appendChildren(*ask("<sleep><ms>50</ms></sleep>")->body().child("caller"));
    const auto id = client->send(std::move(both));
    EXPECT_EQ(errorCode(client->finalReply(id)), 0);

    const std::array outcomes{client->receive(), client->receive()};
    for (const auto& outcome : outcomes)
        EXPECT_THAT(std::string(outcome->id()), testing::StartsWith(id + "/"));
    EXPECT_THAT((std::array{errorCode(outcomes[0]), errorCode(outcomes[1])}), testing::UnorderedElementsAre(2, 0));
}

INSTANTIATE_TEST_SUITE_P(Local, EarlyAnswers, testing::Values(Road{"async", false}));

class FailingLinks : public SubRequests {};

TEST_P(FailingLinks, ADroppedOrRefusedOneFailsTheRequestsThatWait)
{
    const auto pooled = start(ask(LONG_SLEEP));
    const auto single = start(ask(LONG_SLEEP, "<to>sample</to>", "lone_caller"));
    slave->kill();
    EXPECT_EQ(errorCode(client->finalReply(pooled)), ErrorCode::LinkClosed);
    EXPECT_EQ(errorCode(client->finalReply(single)), ErrorCode::LinkClosed);

    EXPECT_THAT(errorCode(client->call(ask("<echo/>"))), testing::AnyOf(312, 422)) << "nobody listens";
    host = QKLEID::generate().toString();
    EXPECT_THAT(errorCode(client->call(ask("<echo/>"))), testing::AnyOf(312, 316)) << "no such agent";
}

INSTANTIATE_TEST_SUITE_P(Remote, FailingLinks, testing::ValuesIn(SLAVE_ROADS));

class ExclusiveLinks : public SubRequests {};

TEST_P(ExclusiveLinks, OneIsClosedWhenItsLastRequestHasEnded)
{
    ASSERT_EQ(errorCode(client->call("sample", "<echo/>", host)), 0);  // the group's own link is there to stay
    const auto before = accesserCount(*client);

    ASSERT_EQ(errorCode(client->call(ask("<echo/>"))), 0);
    EXPECT_TRUE(eventually([&] { return accesserCount(*client) == before; }));
}

TEST_P(ExclusiveLinks, OneIsClosedWithTheInstanceThatIsKilled)
{
    ASSERT_EQ(errorCode(client->call("sample", "<echo/>", host)), 0);
    const auto before = accesserCount(*client);

    // Cancelled, or out of its time.
    const auto cancelled = start(ask(LONG_SLEEP));
    EXPECT_EQ(errorCode(client->call("", "<cancel><message_id>" + cancelled + "</message_id></cancel>")), 0);
    EXPECT_EQ(errorCode(client->finalReply(cancelled)), ErrorCode::Cancelled);
    EXPECT_TRUE(eventually([&] { return accesserCount(*client) == before; }));

    auto timed = ask(LONG_SLEEP);
    timed->setTimeout(1);
    EXPECT_EQ(errorCode(client->finalReply(start(std::move(timed)))), ErrorCode::Timeout);
    EXPECT_TRUE(eventually([&] { return accesserCount(*client) == before; }));
}

INSTANTIATE_TEST_SUITE_P(Remote, ExclusiveLinks,
                         testing::Values(Road{"exclusive_async", true}, Road{"exclusive_sync", true}));

TEST(SingleCaller, HearsAllTheAnswersThatComeWhileItIsBusyHoweverManyThereAre)
{
    Agent agent(Agent::Stopped);
    agent.addPlugin(QKL_CALLER_PLUGIN);
    agent.start();
    auto client = agent.connect();

    // Each of these asks the pool and is done with its part at once. The answers to them, and the reports on the way,
    // come while the instance sleeps, many more than its queue limit of 32.
    std::vector<std::string> asks;
    for (int count = 0; count < 20; ++count) {
        const auto command = "<ask><way>async</way><to>sample</to><command><sleep><ms>500</ms></sleep></command></ask>";
        asks.push_back(client.send(request("lone_caller", command)));
    }
    EXPECT_EQ(errorCode(client.finalReply(client.send(request("lone_caller", "<nap><ms>3000</ms></nap>")))), 0);
    for (const auto& id : asks)
        EXPECT_EQ(errorCode(client.finalReply(id)), 0) << id;
}

TEST(Relay, AnswersOkOrTheErrorOfItsSubRequest)
{
    Agent agent;
    auto client = agent.connect();
    const struct {
        std::string arguments;
        int code;
    } cases[] = {
        {"<to>sample</to>", 0},     {"<to>sample</to><host>" + agent.eid() + "</host>", 0},
        {"<to>sessionm</to>", 401}, {"<to>sample</to><host>nowhere</host>", 315},
        {"<to>nobody</to>", 2},     {"<to>12 &lt;</to>", 2},
        {"<to>/dst</to>", 400},     {"", 400},
    };
    for (const auto& c : cases) {
        const auto reply = client.call("sample", "<relay>" + c.arguments + "</relay>");
        EXPECT_EQ(errorCode(reply), c.code) << c.arguments;
        EXPECT_EQ(reply->root().contains("data/sample/ok"), c.code == 0) << c.arguments;
    }
}

}  // namespace
}  // namespace QKL::Test
