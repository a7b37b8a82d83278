// Answers in pieces, at the pace of the client that reads them.
#include "QKLControl/operators/QKLErrors.h"
#include "QKLEnvironment/QKLEID.h"
#include "support/Agent.h"
#include "support/CompatModule.h"
#include "support/Group.h"
#include "support/Promptly.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <limits>
#include <set>
#include <thread>

namespace QKL::Test {
namespace {

constexpr std::size_t MIB = 1 << 20;
/// What may wait for a client in memory, and as much on disk, whatever it asked for.
constexpr std::size_t BOUND = 64 * MIB;
/// What may wait in a client's output before the agent closes the connection.
constexpr std::size_t CLIENT_OUTPUT_LIMIT = 256 * MIB;
/// A gibibyte of answers, asked for by a request of a few KiB.
constexpr int ANSWERS = 256;
constexpr std::size_t ANSWER_SIZE = 4 * MIB;
/// A sanitizer keeps freed memory for a while and shadows what is in use: then the agent's size tells nothing.
constexpr std::size_t MEMORY_BOUND = SANITIZED ? std::numeric_limits<std::size_t>::max() : BOUND;
/// It also makes every byte that goes through many times slower. Where all of a volume is taken, the volume is
/// smaller then, yet still twice the bound, so that a spool or a queue that grew with it would show.
constexpr int ANSWERS_TAKEN = SANITIZED ? 2 * BOUND / ANSWER_SIZE : ANSWERS;
constexpr int LARGE_REQUESTS = SANITIZED ? 2 * BOUND / (8 * MIB) : 40;

/// The bytes of the answers that the agent has spooled and not yet sent.
std::size_t spooled(const Agent& agent)
{
    std::size_t bytes = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator at(agent.root() / "uploads", error), end; !error && at != end;
         at.increment(error)) {
        std::error_code vanished;
        const std::uintmax_t size = at->path().filename().string().starts_with("tmp") ? at->file_size(vanished) : 0;
        bytes += vanished ? 0 : size;
    }
    return bytes;
}

/// The most that the agent has held beyond what it held at first.
class Peaks {
public:
    explicit Peaks(const Agent& agent) : m_agent(agent), m_memoryAtFirst(residentFromNow(agent.pid())) {}

    void sample()
    {
        m_spool = std::max(m_spool, spooled(m_agent));
        m_memory = std::max(m_memory, statusOf(m_agent.pid(), "VmRSS"));
    }
    std::size_t memoryGrowth() const { return std::max(m_memory, statusOf(m_agent.pid(), "VmHWM")) - m_memoryAtFirst; }
    /// What the agent holds now beyond what it held at first.
    std::size_t residentGrowth() const
    {
        return std::max(statusOf(m_agent.pid(), "VmRSS"), m_memoryAtFirst) - m_memoryAtFirst;
    }
    std::size_t spool() const { return m_spool; }

private:
    const Agent& m_agent;
    const std::size_t m_memoryAtFirst;
    std::size_t m_memory = 0;
    std::size_t m_spool = 0;
};

/// A request for `count` answers of `size` bytes each, which may come in pieces.
QKLMessageHolder manyAnswers(int count, std::size_t size, const std::string& target = "sample")
{
    std::string commands;
    for (int index = 0; index < count; ++index)
        commands += "<bulk><size>" + std::to_string(size) + "</size></bulk>";
    auto message = request(target, commands);
    addFlags(*message, Flag::MultiPart);
    return message;
}

struct Received {
    int answers = 0;
    std::size_t bytes = 0;  ///< in pieces
    QKLMessageHolder last;
};

/// Takes the replies that `target` sends to `id` until the final one, in order, and shows `peaks` each.
Received receiveAll(Client& client, const std::string& id, Peaks* peaks = nullptr, const std::string& target = "sample")
{
    Received received;
    for (std::int64_t index = 0;;) {
        auto reply = client.receive();
        EXPECT_EQ(reply->id(), id);
        if (peaks)
            peaks->sample();
        if (hasFlag(*reply, Flag::MultiPart)) {
            const std::string piece = "data/" + target + "/piece";
            EXPECT_EQ(reply->root().intValue(piece + "/index"), index++);
            received.bytes += valueAt(reply, "/" + piece + "/data").size();
            if (hasFlag(*reply, Flag::LastPiece)) {
                ++received.answers;
                index = 0;
            }
        }
        if (!hasFlag(*reply, Flag::More)) {
            received.last = std::move(reply);
            return received;
        }
    }
}

/// A request to the master of `group` for `count` answers in pieces from its slave.
QKLMessageHolder fromSlave(const Group& group, int count)
{
    auto message = manyAnswers(count, ANSWER_SIZE);
    message->root().append(Tag::Dst).append(Tag::Host, group.slave.eid());
    return message;
}

/// An agent that has answered in pieces once already, so that what it takes from then on is what the test asks for.
class Pace : public testing::Test {
protected:
    Pace() { receiveAll(client, client.send(manyAnswers(2, ANSWER_SIZE))); }

    Agent agent;
    Client client = agent.connect();
};

TEST_F(Pace, AClientThatReadsGetsAGibibyteOfPiecesWhileLittleWaitsForIt)
{
    Peaks peaks(agent);
    auto many = manyAnswers(ANSWERS_TAKEN, ANSWER_SIZE);
    ASSERT_LT(many->binarySize(), 16u << 10);
    const auto received = receiveAll(client, client.send(std::move(many)), &peaks);
    EXPECT_EQ(received.answers, ANSWERS_TAKEN);
    EXPECT_GT(received.bytes, ANSWERS_TAKEN * ANSWER_SIZE);
    EXPECT_EQ(errorCode(received.last), 0);
    EXPECT_LT(peaks.memoryGrowth(), MEMORY_BOUND);
    EXPECT_LT(peaks.spool(), BOUND);
    // The file of the last answer goes once its last piece has been sent.
    EXPECT_TRUE(eventually([&] { return spooled(agent) == 0; }));
}

TEST_F(Pace, AClientThatDoesNotReadHoldsUpItsRequestButNeitherMemoryNorDisk)
{
    // An instance on a thread, and a child process, whose loss when its time has run out is reported as such.
    const struct {
        const char* target;
        int ending;
    } cases[] = {{"sample", ErrorCode::Timeout}, {"sample_extern", ErrorCode::Incomplete}};
    for (const auto& c : cases) {
        receiveAll(client, client.send(manyAnswers(2, ANSWER_SIZE, c.target)), nullptr, c.target);
        Peaks peaks(agent);
        auto many = manyAnswers(ANSWERS, ANSWER_SIZE, c.target);
        many->setTimeout(2);
        const std::size_t logged = agent.log().size();
        const std::string id = client.send(std::move(many));
        EXPECT_TRUE(eventually([&] {
            peaks.sample();
            return agent.log().find("Terminating", logged) != std::string::npos;
        })) << c.target;
        EXPECT_LT(peaks.memoryGrowth(), MEMORY_BOUND) << c.target;
        EXPECT_LT(peaks.spool(), BOUND) << c.target;

        // Its timeout ran meanwhile, and the client that reads at last hears of it behind what had been sent.
        const auto received = receiveAll(client, id, &peaks, c.target);
        EXPECT_LT(received.answers, ANSWERS) << c.target;
        EXPECT_EQ(errorCode(received.last), c.ending) << c.target;
        EXPECT_LT(peaks.memoryGrowth(), MEMORY_BOUND) << c.target;
        EXPECT_EQ(errorCode(client.call(c.target, "<echo/>")), 0) << c.target;
    }
}

TEST(PaceOfOthers, AnInstanceThatHasAnsweredAClientThatDoesNotReadServesTheNextRequest)
{
    Agent agent(Agent::Stopped);
    agent.configure("filler", std::string(4 * MIB, 'x'));  // whose copy fills the output of a client that does not read
    agent.start();

    // Two answers for the one that does not read, which come while the configuration fills its output. They may
    // hold up the instance until that request is over, or until it has timed out, and no longer.
    auto answers = request("sample", "<echo/><echo/>");
    addFlags(*answers, Flag::MultiPart);
    answers->setTimeout(2);
    std::string both, configuration;
    answers->serialize(both);
    request("", "<get_configuration/>")->serialize(configuration);
    auto stalled = agent.connect();
    ASSERT_TRUE(stalled.sendBytes(both + configuration));

    auto client = agent.connect();
    ASSERT_TRUE(eventually([&] {
        return valueAt(client.call("", "<get_state><id>sample</id></get_state>"), "/data/system/state/pool_busy") ==
               "0";
    }));
    auto echo = request("sample", "<echo/>");
    echo->setTimeout(5);
    EXPECT_EQ(errorCode(client.call(std::move(echo))), 0);
}

TEST(PaceOfOthers, AnAnswerThatCannotBeSpooledEndsTheRequestBehindAllElseOfIt)
{
    Agent agent;
    const auto uploads = agent.root() / "uploads";
    std::filesystem::rename(uploads, uploads + ".gone");
    agent.root().write("uploads", "");  // where the spool was

    auto client = agent.connect();
    auto answers =
        request("sample", "<bulk><size>" + std::to_string(2 * MIB) + "</size></bulk><sleep><ms>0</ms></sleep>");
    addFlags(*answers, Flag::MultiPart);
    answers->setReportProgress(true);
    const std::string id = client.send(std::move(answers));
    QKLMessageHolder reply = client.receive();
    for (; hasFlag(*reply, Flag::More); reply = client.receive())
        EXPECT_TRUE(reply->id().starts_with(id)) << reply->id();  // its commands report under ids of their own
    EXPECT_EQ(errorCode(reply), ErrorCode::System);

    const std::string next = client.send(request("sample", "<echo/>"));
    EXPECT_EQ(client.receive()->id(), next);
}

TEST(PaceOfOthers, AClientThatReadsGetsPiecesFromAnotherAgentAndNothingStaysBehind)
{
    Group group;
    group.start();
    auto client = group.master.connect();
    receiveAll(client, client.send(fromSlave(group, 2)));

    Peaks master(group.master);
    Peaks slave(group.slave);
    const auto received = receiveAll(client, client.send(fromSlave(group, ANSWERS_TAKEN)), &master);
    slave.sample();
    EXPECT_EQ(received.answers, ANSWERS_TAKEN);
    EXPECT_EQ(errorCode(received.last), 0);
    EXPECT_LT(slave.memoryGrowth(), MEMORY_BOUND);
    EXPECT_LT(master.spool(), BOUND);
    // A link is not held up for one client, so whatever it brings while the client is behind waits in the client's
    // output, up to the limit at which the client would have been closed, and it was not. A client that loses the
    // processor for 50 ms leaves some 70 MiB there. Beyond that output the master holds little, and once the client
    // has taken everything, nothing.
    EXPECT_LT(master.memoryGrowth(), SANITIZED ? MEMORY_BOUND : CLIENT_OUTPUT_LIMIT + BOUND);
    EXPECT_TRUE(eventually([&] { return master.residentGrowth() < MEMORY_BOUND; })) << master.residentGrowth();
}

TEST(PaceOfOthers, PiecesFromAnotherAgentThatWaitForAClientTakeLittleMoreMemoryThanTheirBytes)
{
    Group group;
    group.start();
    auto client = group.master.connect();
    auto slaveClient = group.slave.connect();
    receiveAll(client, client.send(fromSlave(group, 2)));

    // A little more than a power of two, where an output that grew by doubling its room would hold half as much again.
    constexpr int STALLED = 17;
    Peaks master(group.master);
    const std::string id = client.send(fromSlave(group, STALLED));
    EXPECT_TRUE(eventually([&] {
        return valueAt(slaveClient.call("", "<get_state><id>sample</id></get_state>"),
                       "/data/system/state/pool_busy") == "0";
    }));
    // Then what is still on its way from the slave arrives.
    std::size_t before = 0;
    EXPECT_TRUE(eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        master.sample();
        const std::size_t now = statusOf(group.master.pid(), "VmRSS");
        return std::exchange(before, now) >= now;
    }));
    if (!SANITIZED) {
        EXPECT_LT(master.memoryGrowth(), STALLED * ANSWER_SIZE * 5 / 4) << master.memoryGrowth() / MIB << " MiB";
    }

    const auto received = receiveAll(client, id);
    EXPECT_EQ(received.answers, STALLED);
    EXPECT_EQ(errorCode(received.last), 0);
}

TEST(PeersOfOurs, ACompatibilityModuleThatStopsReadingIsAskedNoFurtherAndHoldsLittle)
{
    Agent agent(Agent::Stopped);
    CompatModule module(agent.root());
    agent.start();
    auto client = agent.connect();
    module.attach(client);

    Peaks peaks(agent);
    constexpr int REQUESTS = LARGE_REQUESTS;
    const std::string large = "<echo>" + std::string(8 * MIB, 'x') + "</echo>";
    for (int count = 0; count < REQUESTS; ++count)
        client.send(request(CompatModule::OPERATOR, large));
    // What the sockets take goes, then every further request is refused at once.
    for (int refused = 0; refused < REQUESTS - 2;) {
        refused += errorCode(client.receive()) == ErrorCode::Busy;
        peaks.sample();
    }
    EXPECT_LT(peaks.memoryGrowth(), MEMORY_BOUND);
}

TEST(PeersOfOurs, AChildEnvironmentThatStopsReadingIsSentOneRequestAtATime)
{
    Agent parent(Agent::Stopped);
    const std::string child = QKLEID::generate().toString();
    const std::string socket = parent.root() / "run/child.sock";
    parent.root().write("etc/environments.xml", "<data>" + environment(child, parent.eid(), socket) + "</data>");
    PeerSocket peer(socket, "child");
    parent.start();
    auto client = parent.connect();

    const std::string large = "<echo>" + std::string(2 * MIB, 'x') + "</echo>";
    std::vector<std::string> ids{client.send(request("sample", large, child))};
    peer.accept();
    peer.send("<packet><target>agent</target><data><eid>" + child + "</eid></data></packet>");
    for (int count = 0; count < 48; ++count)
        ids.push_back(client.send(request("sample", large, child)));

    // The others wait in the link's queue, and those beyond it are refused at once, the last of them too.
    std::set<std::string> refused;
    while (!refused.contains(ids.back())) {
        const auto reply = client.receive();
        ASSERT_THAT(errorCode(reply), testing::AnyOf(ErrorCode::QueueFull, ErrorCode::Busy));
        refused.insert(std::string(reply->id()));
    }
    EXPECT_FALSE(refused.contains(ids.front()));
    EXPECT_THAT(parent.log(), testing::Not(testing::HasSubstr("does not read")));

    // Once it reads again, it gets the others, in order.
    std::vector<std::string> waiting;
    std::ranges::copy_if(ids, std::back_inserter(waiting),
                         [&](const std::string& id) { return !refused.contains(id); });
    for (const std::string& id : waiting) {
        QKLMessage* received = nullptr;
        ASSERT_EQ(peer.pipe().readMessage(received), 0);
        EXPECT_EQ(QKLMessageHolder(received)->id(), id);
    }
}

}  // namespace
}  // namespace QKL::Test
