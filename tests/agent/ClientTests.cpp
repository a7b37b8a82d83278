// What a client sees of a running agent.
#include "QKLRequest/QKLInfo.h"
#include "support/Agent.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::HasSubstr;

// Ten minutes, far longer than a test should take, so such a request has to end through a cancel,
// a timeout or the stop of the agent.
constexpr const char* LONG_SLEEP = "<sleep><ms>600000</ms></sleep>";

// Empty if the message carries no progress; callers use value(), which then throws and fails the
// test.
std::optional<QKLRequestProgressData> progressOf(const QKLMessageHolder& message)
{
    return message->body().get<QKLRequestProgressData>(Tag::Progress);
}

/// Returns the id of the request once the operator has reported its start.
std::string startSleeping(Client& client, const std::string& command = LONG_SLEEP)
{
    auto sleep = request("sample", command);
    // Without this no progress would arrive and the loop below could not see Started. It reads
    // everything up to that state, so the next message a caller receives is a later one.
    sleep->setReportProgress(true);
    std::string id = client.send(std::move(sleep));
    while (progressOf(client.receive()).value().state != ProgressState::Started)
        continue;
    return id;
}

TEST(Clients, ThatOnlySpeakTextGetAnswersOverBothListeners)
{
    Agent agent;
    agent.addUser("ann", {Right::Ping});
    const std::string login = "<data><system><login><name>ann</name><password>" + std::string(Agent::PASSWORD) +
                              "</password></login></system></data>";
    const std::string echo = "<target>sample</target><data><sample><echo><text>hi</text></echo></sample></data>";
    const std::string ping = "<data><system><ping/></system></data>";

    // The tool on the local socket sends its requests without a login, while the one on the TLS
    // port has to log in as ann first.
    const struct {
        std::vector<std::string> command;
        std::vector<std::string> packets;
    } tools[] = {
        {{"socat", "-", "UNIX-CONNECT:" + agent.socket()}, {echo, ping}},
        {{"openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", agent.certificate(), "-connect",
          "127.0.0.1:" + std::to_string(agent.port())},
         {login, echo, ping}},
    };
    for (const auto& [command, packets] : tools) {
        Process tool(command);
        // The null byte that ends a packet is added as a char, because inside the literal it would
        // be cut off in the conversion to a string.
        for (const auto& packet : packets)
            tool.write(R"(<packet id="7" version="40500">)" + packet + "</packet>" + '\0');

        // Packets are counted by their null bytes, and the agent is expected to send one more than
        // there are requests. Error replies would count too, hence the check for "<error" below.
        const auto answers = static_cast<std::ptrdiff_t>(packets.size());
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            seen = tool.out();
            return std::count(seen.begin(), seen.end(), '\0') == 1 + answers;
        })) << tool.err();
        EXPECT_THAT(seen, AllOf(HasSubstr(agent.eid()), HasSubstr(">hi</text>"), Not(HasSubstr("<error"))));
    }
}

TEST(Clients, GetProgressOnlyWhenTheyAskForIt)
{
    Agent agent;
    auto client = agent.connect();
    const auto id = startSleeping(client, "<sleep><ms>1</ms></sleep>");

    // startSleeping() has already taken the Started report, so this is the final one. It still has
    // More set, because the reply proper follows it.
    const auto finish = client.receive();
    EXPECT_EQ(finish->id(), id);
    EXPECT_EQ(finish->flags(), Flag::More);
    EXPECT_EQ(progressOf(finish).value().state, ProgressState::Succeeded);
    EXPECT_TRUE(client.receive()->root().contains("data/sample/ok"));

    // The same command without setReportProgress(): the first message is already the reply.
    client.send(request("sample", "<sleep><ms>1</ms></sleep>"));
    EXPECT_TRUE(client.receive()->root().contains("data/sample/ok"));
}

TEST(Clients, CanCancelTheirOwnRunningRequest)
{
    Agent agent;
    auto client = agent.connect();
    const auto id = startSleeping(client);
    const std::string cancel = "<cancel><message_id>" + id + "</message_id><target>sample</target></cancel>";

    // Another connection is refused even with the right id, and the request has to survive that
    // for the next cancel to succeed.
    EXPECT_EQ(errorCode(agent.connect().call("", cancel)), 303);
    EXPECT_TRUE(client.call("", cancel)->root().contains("data/system/ok"));
    // The cancelled request gets a final reply of its own, apart from the ok for the cancel.
    EXPECT_EQ(errorCode(client.finalReply(id)), 311);
    EXPECT_EQ(errorCode(client.call("sample", "<echo/>")), 0);
}

TEST(Clients, AreToldWhenARequestOverrunsItsTimeout)
{
    Agent agent;
    auto client = agent.connect();
    // A timeout inside the command takes the place of the one on the request, in both directions.
    // With 200 on the request and 1 in the command the sleep is ended with 307; with 2 on the
    // request and 200 in the command, 2500 ms run to their end.
    auto ownTimeout = request("sample", LONG_SLEEP);
    ownTimeout->setTimeout(1);
    auto shortened = request("sample", "<sleep><ms>600000</ms><timeout>1</timeout></sleep>");
    shortened->setTimeout(200);
    auto extended = request("sample", "<sleep><ms>2500</ms><timeout>200</timeout></sleep>");
    extended->setTimeout(2);

    // All four are sent before the first wait, so the test takes about as long as the slowest.
    // Replies can arrive in another order, which is why each is fetched by its id.
    const std::pair<std::string, int> cases[] = {
        {client.send(std::move(ownTimeout)), 307},
        {client.send(std::move(shortened)), 307},
        {client.send(request("sample", "<sleep><ms>600000</ms><timeout>1</timeout></sleep>")), 307},
        {client.send(std::move(extended)), 0},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(errorCode(client.finalReply(id)), expected) << id;
}

TEST(Clients, GetAnAnswerThatIsTooLargeForOneReplyInPieces)
{
    // 17825792 bytes, too many for a single reply, as the 404 below shows for a request without
    // the MultiPart flag.
    constexpr std::size_t size = 17 << 20;
    const std::string bulk = "<bulk><size>" + std::to_string(size) + "</size></bulk>";
    Agent agent;
    auto client = agent.connect();
    EXPECT_EQ(errorCode(client.call("sample", bulk)), 404);

    // The echo behind the bulk command shows that the rest of the request is still carried out
    // after the pieces.
    auto inParts = request("sample", bulk + "<echo><text>after</text></echo>");
    addFlags(*inParts, Flag::MultiPart);
    client.send(std::move(inParts));
    std::string bytes;
    for (int index = 0, flags = 0; !(flags & Flag::LastPiece); ++index) {
        const auto piece = client.receive();
        flags = piece->flags();
        // More and MultiPart must be set on each piece, the last included, and FirstPiece on the
        // first alone. LastPiece is masked out here because it ends the loop.
        ASSERT_EQ(flags & ~Flag::LastPiece, Flag::More | Flag::MultiPart | (index == 0 ? Flag::FirstPiece : 0));
        ASSERT_EQ(piece->root().intValue("data/sample/piece/index"), index);
        bytes += valueAt(piece, "/data/sample/piece/data");
    }
    // The pieces are parsed only once joined, since together they form one XML document with bulk
    // as its root.
    const QKLMessageHolder answer(QKLMsgFactory::createNew(bytes.data(), bytes.size()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(valueAt(answer, "/bulk").size(), size);

    const auto last = client.receive();
    // Only this answer, to the last command, ends the request and comes without More.
    EXPECT_FALSE(hasFlag(*last, Flag::More));
    EXPECT_EQ(valueAt(last, "/data/sample/echo/text"), "after");
}

TEST(Clients, GetTheEventsThatTheyAreSubscribedTo)
{
    Agent agent;
    agent.addUser("ann");
    auto listener = agent.login("ann");
    auto raiser = agent.connect();
    const auto raise = [&](const std::string& name) {
        EXPECT_EQ(errorCode(raiser.call("sample", "<raise><name>" + name + "</name></raise>")), 0);
    };
    ASSERT_EQ(errorCode(listener.call("", "<subscribe><name>rain</name><name>snow</name></subscribe>")), 0);

    // Of the four events two should arrive: sun was not subscribed to, and the second rain comes
    // after the unsubscription. An event too many would take the place of snow in the loop below.
    raise("sun");
    raise("rain");
    // The first rain may reach the client while call() waits for its answer, and receive() must
    // still deliver it later.
    ASSERT_EQ(errorCode(listener.call("", "<unsubscribe><name>rain</name></unsubscribe>")), 0);
    raise("rain");
    raise("snow");

    for (const char* expected : {"rain", "snow"}) {
        const auto event = listener.receive();
        EXPECT_TRUE(hasFlag(*event, Flag::Event));
        EXPECT_EQ(valueAt(event, "/data/event/data/event_data/name"), expected);
        EXPECT_EQ(valueAt(event, "/data/event/eid"), agent.eid());
    }
}

TEST(Clients, CannotTieUpAPoolWithNotices)
{
    Agent agent(Agent::Stopped);
    // With a limit of 1, a single notice that never gave its place back would block the echo that
    // follows. It is set while the agent is stopped, so it holds from the start.
    agent.configure("sample/configuration/custom/normal_limit", "1");
    agent.addUser("ann");
    agent.start();
    auto ann = agent.login("ann");
    auto notice = request("", "<broadcast><disconnected/></broadcast>");
    notice->setDestination("sample");
    ann.send(std::move(notice));
    EXPECT_EQ(errorCode(ann.call("sample", "<echo/>")), 0);
}

TEST(Clients, DoNotKeepTheAgentFromStoppingWithARunningRequest)
{
    Agent agent;
    auto client = agent.connect();
    // Returns only after Started, so stop() meets a request that is really running and has most of
    // its ten minutes left.
    startSleeping(client);
    agent.stop();
    EXPECT_TRUE(client.awaitClose());
}

}  // namespace
}  // namespace QKL::Test
