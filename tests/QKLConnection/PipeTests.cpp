#include "PipeFixture.h"

#include "QKLConnection/QKLPipeProxy.h"

#include <fcntl.h>

namespace QKL::Test {
namespace {

using Oversize = QKLEventLoopPipePrototype::Oversize;

std::string binaryFrame(std::size_t announced, const std::string& body = {})
{
    std::string frame = "\xC1";
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>(announced >> shift));
    return frame + body;
}

std::string repeat(const std::string& text, int times)
{
    std::string result;
    while (times-- > 0)
        result += text;
    return result;
}

Ref<QKLTimeoutHandlerPrototype> deferred(std::function<void()> action)
{
    return makeRef<QKLTimeoutHandlerTranslator<int>>([action](std::int64_t) { action(); }, 0);
}

/// Offers `bytes` over and over until the pipe takes no more or `limit` is reached; how much it took.
std::size_t flood(const RawPeer& peer, const std::string& bytes, std::size_t limit)
{
    std::size_t sent = 0;
    for (std::size_t taken = 1; taken != 0 && sent < limit; sent += taken) {
        peer.loop.settle();
        taken = peer.offer(std::string_view(bytes).substr(sent % bytes.size()));
    }
    return sent;
}

TEST(PipeInput, ABadPacketClosesThatOnePipeWithALogRecord)
{
    const std::string good = bytesOf(packet("good"));
    const std::string nul(1, 0);
    const std::string deepBinary =
        "\x9B" + repeat("\xC0", 10) + repeat("\x91\x93\xA1x\xC0", MAX_PACKET_DEPTH + 5) + "\x90";
    const struct {
        const char* name;
        std::string bytes;
        int code;
        bool thenEnds = false;
    } cases[] = {
        {"neither form", "GET / HTTP/1.1\r\n", EPROTO},
        {"malformed text", "<packet><data></packet>" + nul, EPROTO},
        {"malformed binary", binaryFrame(3, "\x9B\xC1\xC1"), EPROTO},
        {"truncated text", "<packet><data>", EPROTO, true},
        {"truncated binary", good.substr(0, good.size() - 1), EPROTO, true},
        {"deep text",
         "<packet>" + repeat("<x>", MAX_PACKET_DEPTH + 5) + repeat("</x>", MAX_PACKET_DEPTH + 5) + "</packet>" + nul,
         EPROTO},
        {"deep binary", binaryFrame(deepBinary.size(), deepBinary), EPROTO},
        {"oversized text", "<packet>" + std::string(MAX_PACKET_SIZE, ' '), EMSGSIZE},
        {"oversized binary", binaryFrame(0xFFFFFFFF), EMSGSIZE},
    };

    TestLoop loop;
    const RawPeer bystander(loop);
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::string::npos}) {
            if (c.bytes.size() > MIB && piece != std::string::npos)
                continue;
            SCOPED_TRACE(c.name + (" in pieces of " + std::to_string(piece)));
            const LogCapture log(LogLevel::Error);
            const RawPeer peer(loop, true);
            const std::string bytes = good + c.bytes;
            for (std::string_view rest = bytes; !rest.empty(); rest.remove_prefix(std::min(piece, rest.size()))) {
                peer.send(rest.substr(0, piece));
                loop->runPass(0ms);
            }
            if (c.thenEnds)
                shutdown(peer.socket->getHandle(), SHUT_WR);

            ASSERT_TRUE(loop.runUntil([&] { return peer.end.hasClosed(); }));
            EXPECT_THAT(peer.end.heard->ids, ElementsAre("good"));
            EXPECT_THAT(peer.end.heard->closes, ElementsAre(c.code));
            EXPECT_THAT(log.text(), HasSubstr("Closing a pipe"));
        }
    }
    bystander.send(good);
    EXPECT_TRUE(loop.runUntil([&] { return !bystander.end.heard->ids.empty(); }));
}

TEST(PipeInput, ALengthThatLiesAllocatesNothing)
{
    const auto mappedPages = [] { return std::stoul(readFile("/proc/self/statm").value()); };
    TestLoop loop;
    std::vector<RawPeer> liars;
    const std::size_t before = mappedPages();
    for (int count = 0; count < 100; ++count)
        liars.emplace_back(loop, true).send(binaryFrame(MAX_PACKET_SIZE - 100, "\x9B"));
    loop.settle();

    EXPECT_FALSE(liars.front().end.hasClosed());
    EXPECT_LT(mappedPages(), before + MAX_PACKET_SIZE / getpagesize());
}

TEST(PipeInput, APacketOverTheLimitCanWaitForAHigherOne)
{
    TestLoop loop;
    const LogCapture log;
    const RawPeer peer(loop, true);
    const std::string large = bytesOf(packet("large", std::string(2 * MIB, 'x')));
    peer.end->setPacketLimit(MIB, Oversize::Pause);
    const std::size_t sent = flood(peer, large, large.size());
    EXPECT_LT(sent, MIB);
    EXPECT_TRUE(sleeps(loop));

    peer.end->setPacketLimit(MAX_PACKET_SIZE);
    peer.send(large.substr(sent));
    ASSERT_TRUE(loop.runUntil([&] { return !peer.end.heard->ids.empty(); }));

    peer.end->setPacketLimit(MIB);
    peer.send(large.substr(0, 100));
    loop.settle();
    EXPECT_THAT(peer.end.heard->closes, ElementsAre(EMSGSIZE));
    EXPECT_THAT(log.text(), HasSubstr("larger than 1048576 bytes"));
}

TEST(PipeInput, RawReadsAndPacketsTakeTurnsOnBufferedBytes)
{
    TestLoop loop;
    const RawPeer peer(loop);
    const auto file = makeRef<Recorder>();
    file->rawWanted = 8;
    peer.end.heard->onMessage = [&](const QKLMessage&) { EXPECT_EQ(peer.end->startRawRead(file), 0); };

    peer.send(bytesOf(packet("first")) + "1234");
    EXPECT_TRUE(sleeps(loop));
    EXPECT_EQ(peer.end->startRawRead(file), -1);
    peer.send("5678" + bytesOf(packet("second")) + "12");
    peer.end->startRawWrite(file, std::string(MIB, 'x'));
    loop.settle();
    EXPECT_EQ(file->raw, "12345678");
    EXPECT_THAT(peer.end.heard->ids, ElementsAre("first", "second"));

    peer.end->forceClose();
    loop.settle();
    EXPECT_THAT(file->closes, ElementsAre(0));  // once, for both of its transfers
    EXPECT_EQ(file->writes, 0);
}

TEST(PipeOutput, AnAcceptedPipeAnswersInKindUnlessTold)
{
    const struct {
        bool accepted;
        std::optional<bool> framing;
        WireForm incoming;
        std::string firstBytes;
    } cases[] = {{false, {}, WireForm::Text, "\xC1\xC1"}, {false, false, WireForm::Binary, "<<"},
                 {true, {}, WireForm::Text, "<<"},        {true, {}, WireForm::Binary, "<\xC1"},
                 {true, false, WireForm::Binary, "<<"},   {true, true, WireForm::Text, "\xC1\xC1"}};
    TestLoop loop;
    for (const auto& c : cases) {
        const RawPeer peer(loop, c.accepted);
        if (c.framing)
            peer.end->setMessageType(*c.framing);
        peer.end.heard->onMessage = [&](const QKLMessage&) { peer.end->post(packet("answer")); };
        peer.end->post(packet("greeting"));
        std::string firstBytes = peer.receive(1).substr(0, 1);
        peer.send(bytesOf(packet("request"), c.incoming));
        EXPECT_EQ(firstBytes + peer.receive(1).substr(0, 1), c.firstBytes) << "case " << &c - cases;
    }
}

TEST(PipeOutput, ThePassThatReadsRequestsWritesTheirDeferredAnswersInOneWrite)
{
    TestLoop loop;
    const RawPeer peer(loop);
    Texts writes;
    std::string read;
    peer.end->setRWNHandlers([&](const char* data, std::size_t size) { writes.emplace_back(data, size); },
                             [&](const char* data, std::size_t size) { read.append(data, size); });
    const auto answer = [&] {
        peer.end->post(packet("answer"));
        peer.end->startRawWrite(nullptr, "raw");
    };
    peer.end.heard->onMessage = [&](const QKLMessage&) {
        loop->addHandler(deferred([&] { loop->addHandler(deferred(answer)); }));
    };
    loop.settle();

    const std::string requests = repeat(bytesOf(packet("request")), 3);
    peer.send(requests);
    loop->runPass(30s);
    EXPECT_THAT(writes, ElementsAre(repeat(bytesOf(packet("answer")) + "raw", 3)));
    EXPECT_EQ(peer.arrived(), writes.at(0));
    EXPECT_EQ(read, requests);
}

TEST(PipeOutput, OnlyAClientThatDoesNotReadStopsBeingRead)
{
    for (const bool accepted : {true, false}) {
        TestLoop loop;
        const RawPeer peer(loop, accepted);
        peer.end->setMessageType(true);
        const std::string bulk(MIB / 4, 'x');
        peer.end.heard->onMessage = [&](const QKLMessage&) { peer.end->post(packet("answer", bulk)); };
        peer.send(repeat(bytesOf(packet("request")), 40));
        EXPECT_TRUE(sleeps(loop));
        EXPECT_EQ(peer.end.heard->ids.size() < 10, accepted);

        // It gets all that it asked for, although it has said that it will ask no more.
        shutdown(peer.socket->getHandle(), SHUT_WR);
        peer.receive(40 * bytesOf(packet("answer", bulk)).size());
        EXPECT_TRUE(loop.runUntil([&] { return peer.end.hasClosed(); }));
    }
}

TEST(PipeOutput, AClientOrAPeerOfOursIsClosedWhenTooMuchWaitsForIt)
{
    for (const bool accepted : {true, false}) {
        TestLoop loop;
        const LogCapture log(LogLevel::Error);
        const RawPeer peer(loop, accepted);
        peer.end->startRawWrite(nullptr, std::string(256 * MIB - 1000, 'x'));
        EXPECT_TRUE(peer.end->isConnected());
        peer.end->post(packet("event", std::string(1000, 'x')));
        loop.settle();

        EXPECT_THAT(peer.end.heard->closes, ElementsAre(ENOBUFS));
        EXPECT_THAT(log.text(), HasSubstr(accepted ? "The client does not read" : "The peer does not read"));
    }
}

TEST(PipeOutput, APeerThatIsGoneIsHeardOutAfterAWriteHasFailed)
{
    TestLoop loop;
    RawPeer peer(loop, true);
    peer.send(repeat(bytesOf(packet("request")), 100));
    peer.socket.reset();
    EXPECT_EQ(peer.end->writeMessage(packet("greeting")), -1);

    ASSERT_TRUE(loop.runUntil([&] { return peer.end.hasClosed(); }));
    EXPECT_EQ(peer.end.heard->ids.size(), 100u);
    EXPECT_THAT(peer.end.heard->closes, ElementsAre(EPIPE));
}

TEST(PipeOutput, ARefusalForAPeerThatIsGoneEndsThePipeThoughReadingIsStopped)
{
    TestLoop loop;
    RawPeer peer(loop, true);
    peer.end->stopReading();
    peer.send(bytesOf(packet("unread")));
    peer.socket.reset();

    const auto refusal = makeRef<Recorder>();
    peer.end->post(packet("refusal"), refusal);
    loop.settle();
    EXPECT_EQ(refusal->writes, 0);
    EXPECT_THAT(refusal->closes, ElementsAre(EPIPE));
}

TEST(Pipe, GivesMessagesToTheirTaskThenToASubscriberThenToTheDefault)
{
    TestLoop loop;
    const RawPeer peer(loop);
    const auto task = makeRef<Recorder>();
    const auto cancelled = makeRef<Recorder>();
    const auto subscriber = makeRef<Recorder>();
    const auto event = [](const std::string& id) {
        return bytesOf(
            fromXml("<packet id='" + id + "'><target>other</target><target>news</target></packet>").release());
    };

    std::string id;
    peer.end->post(makePacket().release(), task, &id);
    peer.end->post(packet("old"), cancelled);
    peer.end->subscribe("news", subscriber);
    peer.end->subscribe("more", subscriber);
    peer.end->forgetMsg("old", ECANCELED);
    peer.send(event(id) + event("event") + bytesOf(packet(id)) + bytesOf(packet("old")));
    loop.settle();
    EXPECT_THAT(task->ids, ElementsAre(id, id));
    EXPECT_THAT(subscriber->ids, ElementsAre("event"));
    EXPECT_THAT(peer.end.heard->ids, ElementsAre("old"));

    peer.end->forgetMsg(id, 0);
    peer.end->forceClose();
    loop.settle();
    EXPECT_THAT(task->closes, ElementsAre());
    EXPECT_THAT(cancelled->closes, ElementsAre(ECANCELED));
    EXPECT_THAT(subscriber->closes, ElementsAre(0));
}

TEST(Pipe, WorksOverTwoOneWayHandlesThatAreNoSockets)
{
    int down[2];
    int up[2];
    ASSERT_EQ(pipe(down) | pipe(up), 0);
    TestLoop loop;
    const End parent;
    const End child;
    parent->attach(makeHandle(up[0]), makeHandle(down[1]));
    child->attach(makeHandle(down[0]), makeHandle(up[1]));
    parent.start(loop);
    child.start(loop);

    child.heard->onMessage = [&](const QKLMessage&) {
        child->post(packet("answer"));
        child->forceClose();
    };
    parent->post(packet("large", std::string(MIB, 'x')));
    parent->post(packet("unwanted", std::string(MIB, 'x')));
    ASSERT_TRUE(loop.runUntil([&] { return parent.hasClosed(); }));
    EXPECT_THAT(child.heard->ids, ElementsAre("large"));
    EXPECT_THAT(parent.heard->ids, ElementsAre("answer"));
}

TEST(Pipe, PassesHandlesOnAndLeavesThemOpenWhenDetached)
{
    QKLHandlePtr courier[2];
    QKLHandlePtr cargo[2];
    ASSERT_EQ(QKLIOPipePrototype::createPipes(courier[0], courier[1]), 0);
    ASSERT_EQ(QKLIOPipePrototype::createPipes(cargo[0], cargo[1], true, true), 0);
    QKLStreamPipePrototype sender;
    QKLStreamPipePrototype receiver;
    sender.attach(courier[0], courier[0]);
    receiver.attach(courier[1], courier[1]);

    TestLoop loop;
    const End passed(std::exchange(cargo[0], nullptr));
    passed.start(loop);
    ASSERT_EQ(sender.sendHandles(*passed.pipe), 0);
    passed->detach();

    QKLHandlePtr read;
    QKLHandlePtr write;
    ASSERT_EQ(receiver.receiveHandles(read, write), 0);
    for (const auto& handle : {read, write, cargo[1]})
        EXPECT_EQ(fcntl(handle->getHandle(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(End(write)->writeMessage(packet("hello")), 0);
    EXPECT_EQ(readID(*End(cargo[1]).pipe), "hello");

    ASSERT_EQ(sender.write("x", 1), 0);
    EXPECT_EQ(receiver.receiveHandles(read, write), -1);
}

struct Proxy : testing::Test {
    TestLoop loop;
    RawPeer client{loop, true};
    RawPeer stream{loop};
    Ref<QKLPipeProxyPrototype> proxy = makeRef<QKLPipeProxyPrototype>();
};

TEST_F(Proxy, RelaysBytesBetweenThePacketsBeforeAndAfter)
{
    client.end.heard->onMessage = [&](const QKLMessage& message) {
        if (message.id() != "switch")
            return;
        client.end->post(packet("start"));
        EXPECT_EQ(proxy->start(client.end.pipe, stream.end.pipe), 0);
        client.end->post(packet("held"));
        client.end->writeMessage(packet("held too"));
    };
    client.send(bytesOf(packet("switch")) + "buffered");
    EXPECT_EQ(stream.receive(8), "buffered");

    stream.send("unread at the stop");
    proxy->stop();
    const std::string expected =
        bytesOf(packet("start")) + "unread at the stop" + bytesOf(packet("held")) + bytesOf(packet("held too"));
    EXPECT_EQ(client.receive(expected.size()), expected);
    client.send(bytesOf(packet("again")));
    loop.settle();
    EXPECT_THAT(client.end.heard->ids, ElementsAre("switch", "again"));
}

TEST_F(Proxy, ReadsNoFasterThanItWritesAndPassesOnTheClientsEnd)
{
    ASSERT_EQ(proxy->start(client.end.pipe, stream.end.pipe), 0);
    const std::string bytes(MIB, 'x');
    const std::size_t sent = flood(client, bytes, 16 * MIB);
    EXPECT_LT(sent, 4 * MIB);
    EXPECT_TRUE(sleeps(loop));
    EXPECT_EQ(stream.receive(sent).size(), sent);

    const std::size_t sentLast = flood(client, bytes, 16 * MIB);
    client.socket.reset();
    ASSERT_TRUE(loop.runUntil([&] { return client.end.hasClosed(); }));
    EXPECT_EQ(stream.receive(sentLast).size(), sentLast);
    EXPECT_TRUE(loop.runUntil([&] { return stream.seesEnd(); }));
}

TEST_F(Proxy, TheClientOutlivesTheStream)
{
    ASSERT_EQ(proxy->start(client.end.pipe, stream.end.pipe), 0);
    stream.send("bye");
    stream.socket.reset();
    ASSERT_TRUE(loop.runUntil([&] { return stream.end.hasClosed(); }));
    EXPECT_EQ(client.receive(3), "bye");

    client.send(bytesOf(packet("early")));
    EXPECT_TRUE(sleeps(loop));
    proxy->stop();
    loop.settle();
    EXPECT_THAT(client.end.heard->ids, ElementsAre("early"));
}

}  // namespace
}  // namespace QKL::Test
