// A link whose far agent stops answering, and never closes the connection.
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLControl/operators/QKLErrors.h"
#include "support/Group.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <thread>

namespace QKL::Test {
namespace {

/// Stops an agent, so that its connections stay open and nothing comes out of them. It goes on when this ends.
class Stopped {
public:
    explicit Stopped(const Agent& agent) : m_pid(agent.pid())
    {
        if (::kill(m_pid, SIGSTOP) != 0)
            throw std::runtime_error("cannot stop the agent");
    }
    Stopped(const Stopped&) = delete;
    ~Stopped() { ::kill(m_pid, SIGCONT); }

private:
    pid_t m_pid;
};

/// The requests that a client has sent, and the final answers that each has had.
class Ledger {
public:
    explicit Ledger(Client& client) : m_client(client) {}

    std::string send(QKLMessageHolder request, std::set<int> codes)
    {
        const std::string id = m_client.send(std::move(request));
        m_expected.emplace(id, std::move(codes));
        return id;
    }

    /// Takes in messages until `id` has had its final answer.
    void awaitAnswer(const std::string& id)
    {
        while (!isAnswered(id))
            note(m_client.receive());
    }

    bool isAnswered(const std::string& id) const
    {
        const auto answers = m_answers.find(id);
        return answers != m_answers.end() && !answers->second.empty();
    }

    void note(const QKLMessageHolder& message)
    {
        if (isFinalAnswer(*message))
            m_answers[std::string(message->id())].push_back(errorCode(message));
    }

    /// Each request has had exactly one final answer, with one of its codes.
    void check() const
    {
        for (const auto& [id, codes] : m_expected) {
            const auto answers = m_answers.find(id);
            ASSERT_NE(answers, m_answers.end()) << id;
            ASSERT_EQ(answers->second.size(), 1u) << id;
            EXPECT_THAT(codes, testing::Contains(answers->second[0])) << id;
        }
    }

private:
    Client& m_client;
    std::map<std::string, std::set<int>> m_expected;
    std::map<std::string, std::vector<int>> m_answers;
};

QKLMessageHolder withTimeout(QKLMessageHolder request, int seconds)
{
    request->setTimeout(seconds);
    return request;
}

/// Takes in messages until the marker has been answered: whatever is still on its way has come by then.
void drain(Client& client, const std::string& host, Ledger& ledger)
{
    const auto marker = client.send(request("sample", "<echo/>", host));
    for (auto message = client.receive(); message->id() != marker || !isFinalAnswer(*message);
         message = client.receive())
        ledger.note(message);
}

TEST(DeadLink, EveryRequestThroughItHasOneFinalAnswer)
{
    constexpr int IDLE_SECONDS = 8;
    Group group;
    group.master.configure("director/configuration/default_remote/timeout", std::to_string(IDLE_SECONDS));
    group.master.configure("director/configuration/default_remote/connect_timeout", "2");
    group.start();
    const std::string slave = group.slave.eid();
    auto client = group.master.connect();
    Ledger ledger(client);
    ASSERT_EQ(errorCode(client.call("sample", "<echo/>", slave)), 0);

    const auto sleep = [&](int timeout) {
        auto sleeper = request("sample", "<sleep><ms>100000</ms></sleep>", slave);
        return timeout != 0 ? withTimeout(std::move(sleeper), timeout) : std::move(sleeper);
    };
    const auto echo = [&](int timeout) { return withTimeout(request("sample", "<echo/>", slave), timeout); };

    const auto running = ledger.send(sleep(0), {ErrorCode::LinkClosed});
    const auto cancelled = ledger.send(sleep(0), {ErrorCode::Cancelled, ErrorCode::LinkClosed});
    ledger.send(sleep(3), {ErrorCode::Timeout});
    EXPECT_EQ(errorCode(client.call("sample", "<echo/>", slave)), 0) << "all have reached the slave";
    {
        const Stopped stopped(group.slave);
        ledger.send(echo(2), {ErrorCode::Timeout});
        ledger.send(request("sample", "<echo/>", slave), {ErrorCode::LinkClosed});
        EXPECT_EQ(errorCode(client.call({}, "<cancel><message_id>" + cancelled + "</message_id></cancel>")), 0);

        // Each of these goes into the link while the first one waits for its end.
        for (int sent = 0; sent < 3 * IDLE_SECONDS; ++sent) {
            const auto busy = ledger.send(echo(1), {ErrorCode::Timeout, ErrorCode::LinkClosed});
            ledger.awaitAnswer(busy);
            if (ledger.isAnswered(running))
                break;
        }
        ledger.awaitAnswer(running);
    }

    // What the slave still answers on the old connection reaches nobody.
    drain(client, slave, ledger);
    ledger.check();
}

TEST(LiveLink, ACancelOfARequestOnTheFarSideHasOneAnswer)
{
    Group group;
    group.start();
    const std::string slave = group.slave.eid();
    auto client = group.master.connect();
    Ledger ledger(client);

    auto sleeper = request("sample", "<sleep><ms>100000</ms></sleep>", slave);
    sleeper->setReportProgress(true);
    const auto running = ledger.send(std::move(sleeper), {ErrorCode::Cancelled});
    for (auto message = client.receive(); valueAt(message, "/data/progress/state") != "1"; message = client.receive())
        ledger.note(message);
    ledger.send(request({}, "<cancel><message_id>" + running + "</message_id></cancel>"), {0});
    ledger.awaitAnswer(running);
    drain(client, slave, ledger);
    ledger.check();
}

TEST(LiveLink, AnAnswerThatComesAfterItsRequestRanOutOfTimeGoesNoFurtherHoweverLate)
{
    constexpr int IDLE_SECONDS = 4;
    Group group;
    group.master.configure("director/configuration/default_remote/timeout", std::to_string(IDLE_SECONDS));
    group.start();
    const std::string slave = group.slave.eid();
    auto client = group.master.connect();
    Ledger ledger(client);
    ASSERT_EQ(errorCode(client.call("sample", "<echo/>", slave)), 0);

    // The far side gives each more time than it has here, and answers the first well after the link's idle limit has
    // passed since its time ran out here; the second runs out of time in between.
    const auto sleeper = [&](int milliseconds, int timeout) {
        return withTimeout(request("sample",
                                   "<sleep><ms>" + std::to_string(milliseconds) + "</ms><timeout>30</timeout></sleep>",
                                   slave),
                           timeout);
    };
    const auto start = std::chrono::steady_clock::now();
    ledger.send(sleeper(12000, 1), {ErrorCode::Timeout});
    ledger.send(sleeper(30000, 6), {ErrorCode::Timeout});
    // The link stays alive meanwhile.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(14)) {
        ledger.awaitAnswer(ledger.send(request("sample", "<echo/>", slave), {0}));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    drain(client, slave, ledger);
    ledger.check();
}

TEST(DeadLink, ARequestWaitingForTheFarSideToGreetRunsOutOfTime)
{
    GroupWithChild group;
    group.slave.configure("director/configuration/default_remote/child_connect_timeout", "60");
    group.start();
    const std::string child = group.child.eid();
    auto client = group.slave.connect();
    Ledger ledger(client);
    {
        // The link is made now, and the connection is accepted, but the far side never greets.
        const Stopped stopped(group.child);
        const auto waiting = ledger.send(withTimeout(request("sample", "<echo/>", child), 1), {ErrorCode::Timeout});
        ledger.awaitAnswer(waiting);
    }
    drain(client, child, ledger);
    ledger.check();
}

}  // namespace
}  // namespace QKL::Test
