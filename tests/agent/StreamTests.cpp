// Raw streams between a client of a running agent and a peer process.
#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Agent.h"
#include "support/CompatModule.h"
#include "support/Group.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace QKL::Test {
namespace {

/// More than the sockets hold, so that the stream's end has to wait for the client.
constexpr std::size_t MANY_BYTES = 900'000;
/// More than a TCP connection holds on both sides together.
constexpr std::size_t TAIL = 4 << 20;
// How a peer exits when the agent hangs up before the hand-over, and during the stream.
constexpr int GOT_NO_HANDLES = 4, STREAM_BROKE = 5;

class Stream : public testing::Test {
protected:
    std::string socket() const { return agent.root() / ("run/stream-" + clientID()); }
    std::string clientID() const { return std::string(client->greeting().origin()); }

    static QKLMessageHolder command(const std::string& target, const std::string& xml)
    {
        auto message = makeRequest({}, target);
        message->body().appendChildren(fromXml("<packet>" + xml + "</packet>")->root());
        return message;
    }

    QKLMessageHolder createSocket(const std::string& mode)
    {
        return client->call(command("file_transfer", "<create_socket><type>" + mode + "</type></create_socket>"));
    }

    void listen(int mode) { EXPECT_EQ(valueAt(createSocket(std::to_string(mode)), "/data/create_socket/ok"), ""); }
    std::string requestSwitch() { return client->send(command("sample", "<switch_to_raw/>")); }

    /// `first` "gone" has the peer exit behind its last bytes, with no status.
    void startPeer(std::size_t lastBytes = 0, const std::string& first = "1", const std::string& second = "0")
    {
        peer.emplace(std::vector<std::string>{QKL_STREAM_PEER, socket(), std::to_string(lastBytes), first, second});
        ASSERT_TRUE(eventually([&] { return !peer->out().empty(); }));
    }

    void expectStartNotice() { EXPECT_EQ(valueAt(client->receive(), "/data/stream_started/value"), clientID()); }
    void expectStopNotice() { EXPECT_EQ(valueAt(client->receive(), "/data/stream_stopped"), ""); }
    void expectPackets() { EXPECT_EQ(errorCode(client->call("sample", "<echo/>")), 0); }

    void expectEcho(const std::string& sent, const std::string& echoed)
    {
        ASSERT_TRUE(client->sendBytes(sent));
        EXPECT_EQ(client->receiveBytes(echoed.size()), echoed);
    }

    /// Returns once the agent has handed an event to the client's connection.
    void raiseEvent()
    {
        auto other = agent.connect();
        other.call({}, "<subscribe><name>news</name></subscribe>");
        other.call("sample", "<raise><name>news</name></raise>");
        other.receive();
    }

    void connect(Client connected)
    {
        client.emplace(std::move(connected));
        client->call({}, "<subscribe><name>news</name></subscribe>");
    }

    void SetUp() override
    {
        agent.start();
        connect(agent.connect());
    }

    Agent agent{Agent::Stopped};
    CompatModule module{agent.root()};
    std::optional<Client> client;
    std::optional<Process> peer;
};

TEST_F(Stream, StartsWithThePeerKeepsPacketsOutAndServesTheNextPeer)
{
    agent.addUser("ann", {"--full-access"});
    for (const bool tls : {false, true}) {
        connect(tls ? agent.login("ann") : agent.connect());
        listen(0);
        for (int round = 0; round < 2; ++round) {
            startPeer(MANY_BYTES);
            expectStartNotice();
            expectEcho("abc", "ABC");
            raiseEvent();
            expectEcho("def.", "DEF.");
            EXPECT_TRUE(client->receiveBytes(MANY_BYTES) == std::string(MANY_BYTES, 'z'));
            expectStopNotice();
            EXPECT_TRUE(client->receive()->hasTarget("news"));
            expectPackets();
            EXPECT_EQ(peer->wait(), 0);
        }
    }
}

TEST_F(Stream, OnRequestWaitsForBothSidesAndSendsNoNotices)
{
    client->finalReply(requestSwitch());  // nothing listens: it is an ordinary request
    listen(0);
    listen(1);

    startPeer();
    expectPackets();
    const std::string heldBack = requestSwitch();
    EXPECT_EQ(client->receiveBytes(1), "\n");
    expectEcho("abc.", "ABC.");
    EXPECT_EQ(client->receive()->id(), heldBack);

    for (int repeated = 0; repeated < 2; ++repeated)
        client->finalReply(requestSwitch());
    startPeer(3);
    EXPECT_EQ(client->receiveBytes(1), "\n");
    expectEcho("def.", "DEF.zzz");
    // No notice tells the client that the stream is over. Until the agent has the peer's status it relays whatever
    // the client sends to the peer, so the client waits for the peer, whom the agent lets go once it is back to
    // packets.
    EXPECT_EQ(peer->wait(), 0);
    const std::string next = client->send(request("sample", "<echo/>"));
    EXPECT_EQ(client->receive()->id(), next);
}

TEST_F(Stream, RelayedTakesTheFirstByteAndDropsMessages)
{
    listen(2);
    requestSwitch();
    expectPackets();
    startPeer();
    expectStartNotice();  // and no answer to the request before it
    expectEcho("?abc", "ABC");
    raiseEvent();
    expectEcho(".", ".");
    expectStopNotice();
    const std::string next = client->send(request("sample", "<echo/>"));
    EXPECT_EQ(client->receive()->id(), next);
}

TEST_F(Stream, UnknownModeIsRefused)
{
    for (const char* mode : {"3", "-1", "raw"})
        EXPECT_EQ(valueAt(createSocket(mode), "/data/create_socket/error/code"), "400") << mode;
    EXPECT_FALSE(fentryExists(socket()));
}

TEST_F(Stream, EndEndsTheConnectionBehindTheLastByteWhileTheClientStillSends)
{
    agent.addUser("ann", {"--full-access"});
    const struct {
        bool tls;
        const char* first;
        const char* second;
        const char* logged;
    } cases[] = {
        {false, "0", "7", "has ended with status 7"},
        {true, "0", "7", "has ended with status 7"},
        {true, "gone", "0", "has ended with status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.tls ? "TLS, " : "socket, ") << c.first);
        connect(c.tls ? agent.login("ann") : agent.connect());
        listen(0);
        const std::string file = socket();
        startPeer(TAIL, c.first, c.second);
        expectStartNotice();
        raiseEvent();
        expectEcho(".", ".");
        // Sending, the client takes in what arrives meanwhile, so the connection may end behind the last byte first.
        // It sends more than it receives, so that it is still sending then.
        if (!client->sendBytes(std::string(16 * TAIL, '!'))) {
            EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        }
        const std::string received = client->receiveBytes(TAIL + 1);
        EXPECT_EQ(received.size(), TAIL);
        EXPECT_TRUE(received == std::string(TAIL, 'z'));
        EXPECT_TRUE(agent.awaitLog(c.logged));
        client.reset();  // which the agent waits for
        EXPECT_TRUE(eventually([&] { return !fentryExists(file); }));
        EXPECT_EQ(peer->wait(), 0);
    }
}

TEST_F(Stream, AnswersInPiecesThatComeMeanwhileWaitForTheirReader)
{
    // They begin once the stream runs, behind which the client's packets wait.
    std::string commands = "<sleep><ms>1000</ms></sleep>";
    for (int count = 0; count < 80; ++count)
        commands += "<bulk><size>4194304</size></bulk>";
    auto pieces = request("sample", commands);
    addFlags(*pieces, Flag::MultiPart);
    pieces->setTimeout(4);
    listen(0);
    const std::size_t logged = agent.log().size();
    const std::string id = client->send(std::move(pieces));
    startPeer();
    for (auto message = client->receive(); !message->root().contains("data/stream_started");
         message = client->receive())
        ASSERT_EQ(message->id(), id);

    // The instance waits for the client, and so runs out of time, rather than the client out of room.
    ASSERT_TRUE(eventually([&] {
        const std::string log = agent.log().substr(logged);
        return log.find("Terminating") != std::string::npos || log.find("does not read") != std::string::npos;
    }));
    EXPECT_EQ(agent.log().find("does not read", logged), std::string::npos);
    expectEcho("abc.", "ABC.");
    expectStopNotice();
    EXPECT_EQ(errorCode(client->finalReply(id)), ErrorCode::Timeout);
    expectPackets();
    EXPECT_EQ(peer->wait(), 0);
}

TEST_F(Stream, OnRequestAPeerThatLeavesBeforeTheSwitchIsOnlyRecorded)
{
    listen(1);
    const auto recorded = [&](std::size_t times) {
        return eventually([&] {
            constexpr std::string_view LINE = "has left before its stream";
            const std::string log = agent.log();
            std::size_t count = 0;
            for (auto at = log.find(LINE); at != std::string::npos; at = log.find(LINE, at + 1))
                ++count;
            return count >= times;
        });
    };
    const std::int32_t exited[] = {0, 7};
    const std::string statuses[] = {"", std::string(reinterpret_cast<const char*>(exited), sizeof exited)};
    for (std::size_t round = 0; round < std::size(statuses); ++round) {
        SCOPED_TRACE(statuses[round].empty() ? "hangs up" : "exits");
        const auto passer = makeRef<QKLNamedPipePrototype>();
        const QKLConnectivityInfo address(QKLNamedPipePrototype::getClassName(), socket());
        ASSERT_EQ(passer->connect(&address), 0);
        if (!statuses[round].empty()) {
            ASSERT_EQ(passer->write(statuses[round].data(), statuses[round].size()), 0);
        }
        passer->forceClose();
        ASSERT_TRUE(recorded(round + 1));
        expectPackets();
    }

    startPeer(3);
    const std::string heldBack = requestSwitch();
    EXPECT_EQ(client->receiveBytes(1), "\n");
    expectEcho("def.", "DEF.zzz");
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_EQ(client->receive()->id(), heldBack);
}

TEST_F(Stream, WhoeverVanishesNothingIsLeftBehind)
{
    const int descriptors = (expectPackets(), agent.descriptorCount());
    for (const int mode : {0, 1, 2}) {
        for (const bool peerDies : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (peerDies ? ", peer" : ", client"));
            connect(agent.connect());
            listen(mode);
            const std::string file = socket();
            startPeer();
            if (mode != 1)
                expectStartNotice();
            if (mode == 0)
                expectEcho("a", "A");

            if (peerDies) {
                peer->signal(SIGKILL);
                if (mode == 1) {
                    // Before the switch it has taken nothing from the client.
                    ASSERT_TRUE(agent.awaitLog("has left before its stream"));
                    expectPackets();
                } else {
                    EXPECT_TRUE(client->awaitClose());
                }
                client.reset();  // for which the agent waits a while, after its last byte
            } else {
                client.reset();
                EXPECT_EQ(peer->wait(), mode == 0 ? STREAM_BROKE : GOT_NO_HANDLES);
            }
            EXPECT_TRUE(eventually([&] { return !fentryExists(file) && agent.descriptorCount() < descriptors; }));
        }
    }
}

TEST_F(Stream, PeerWaitsForAFileTransferToEnd)
{
    constexpr std::size_t SIZE = 3 << 20;
    const std::string content(SIZE, 'f');
    auto subscriber = agent.connect();
    module.attach(subscriber);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "write" : "read");
        connect(agent.connect());
        const std::string uploads = "clients/" + clientID() + "/uploads/file";
        if (!upload)
            agent.root().write(uploads, content);
        listen(0);

        const std::string id = client->send(fileTransfer(upload ? "write" : "read", "file", SIZE));
        if (upload) {
            ASSERT_TRUE(client->sendBytes(std::string_view(content).substr(0, SIZE / 2)));
        }
        startPeer();
        ASSERT_TRUE(agent.awaitLog("The stream of " + clientID() + " waits for a file transfer"));

        if (upload) {
            ASSERT_TRUE(client->sendBytes(std::string_view(content).substr(SIZE / 2)));
            EXPECT_EQ(valueAt(client->finalReply(id), "/data/write/size"), std::to_string(SIZE));
            EXPECT_TRUE(readFile(agent.root() / uploads) == content);
        } else {
            const auto reply = client->receive();
            EXPECT_EQ(reply->id(), id);
            EXPECT_EQ(valueAt(reply, "/data/read/size"), std::to_string(SIZE));
            EXPECT_TRUE(client->receiveBytes(SIZE) == content);
        }
        expectStartNotice();
        expectEcho("abc.", "ABC.");
        expectStopNotice();
        expectPackets();
        EXPECT_EQ(peer->wait(), 0);
    }
}

TEST_F(Stream, AgentStopsWhileAWorkerWaits)
{
    listen(2);
    startPeer();
    expectStartNotice();
    agent.stop();
    EXPECT_NE(agent.log().find("Worker Thread for StreamExec gracefully finishing"), std::string::npos);
    EXPECT_EQ(peer->wait(), GOT_NO_HANDLES);
    EXPECT_FALSE(fentryExists(socket()));
}

TEST(RoutedStream, OnlyFullAccessMakesALinkListenOrSwitch)
{
    Group group;
    group.master.addUser("bob", {Right::Ping});
    group.start();
    const auto streamSockets = [&] {
        std::size_t count = 0;
        for (const Agent* agent : {&group.master, &group.slave})
            for (const auto& entry : OpenDir(agent->root() / "run", false))
                count += entry.name.starts_with("stream-");
        return count;
    };
    const auto routed = [&](const std::string& target, const char* farTarget, const std::string& command,
                            const std::string& host = {}) {
        auto message = makeRequest({}, target);
        if (!host.empty())
            message->root().append(Tag::Dst).append(Tag::Host, host);
        if (farTarget)
            message->root().setString(farTarget, "dst/target");
        message->body().appendChildren(fromXml("<packet>" + command + "</packet>")->root());
        return message;
    };
    const auto cases = [&] {
        std::vector<QKLMessageHolder> messages;
        messages.push_back(
            routed("sample", "file_transfer", "<create_socket><type>1</type></create_socket>", group.slave.eid()));
        messages.push_back(routed("sample", nullptr, "<switch_to_raw/>", group.slave.eid()));
        return messages;
    };

    auto bob = group.master.login("bob");
    ASSERT_EQ(errorCode(bob.call("sample", "<echo/>", group.slave.eid())), 0);
    for (auto& message : cases()) {
        const std::string shown = message->text();
        EXPECT_EQ(errorCode(bob.call(std::move(message))), ErrorCode::Unauthorized) << shown;
    }
    EXPECT_EQ(streamSockets(), 0u);
    EXPECT_EQ(errorCode(bob.call("sample", "<echo/>", group.slave.eid())), 0);

    auto root = group.master.connect();
    for (auto& message : cases()) {
        const std::string shown = message->text();
        EXPECT_NE(errorCode(root.call(std::move(message))), ErrorCode::Unauthorized) << shown;
    }
    EXPECT_NE(streamSockets(), 0u) << "the link listens";
}

}  // namespace
}  // namespace QKL::Test
