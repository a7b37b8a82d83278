/*
 * Tests listeners and connecting pipes over real sockets, both local ones and TLS, with server and
 * clients on one loop unless a client blocks on its own. A looped client gets nowhere until the
 * test runs that loop, so the checks first wait for a message or a close. Accepted pipes are kept
 * in the order of accepting, which is why the tests refer to them by index. Bare sockets play the
 * peers that stall, send nonsense or are slow to accept.
 */
#include "PipeFixture.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/un.h>

#include <future>

namespace QKL::Test {
namespace {

// Leaves the last byte zero as the terminator; a path that does not fit is cut without an error.
sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{AF_UNIX, {}};
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// Only binds. Closing the socket later leaves its file behind, which is how a stale one is made.
QKLHandlePtr boundSocket(const std::string& path)
{
    QKLHandlePtr socket = makeHandle(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = unixAddress(path);
    EXPECT_EQ(bind(socket->getHandle(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return socket;
}

// Returns once the kernel has connected, which does not need the server to accept yet, so it can
// run on the loop's own thread.
QKLHandlePtr tcpClient(int port)
{
    QKLHandlePtr socket = makeHandle(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
    EXPECT_EQ(connect(socket->getHandle(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return socket;
}

class EveryKind : public testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Pipes, EveryKind, testing::Values("NamedPipe", "SSL"),
                         [](const auto& info) { return info.param; });

TEST_P(EveryKind, CarriesALargePacketBothWaysAtOnce)
{
    std::string payload;
    // Each block starts with its offset in the text, so lost, repeated or swapped blocks change
    // the result.
    while (payload.size() < 16 * MIB)
        payload += std::to_string(payload.size()) + std::string(1000, 'x');

    Server server(GetParam());
    const End client = server.connect();
    ASSERT_EQ(client->post(packet("up", payload)), 0);
    ASSERT_TRUE(server.loop.runUntil([&] { return !server.clients.empty(); }));
    server.clients[0]->setMessageType(true);
    ASSERT_EQ(server.clients[0]->post(packet("down", payload)), 0);

    ASSERT_TRUE(server.hears(0, "up"));
    ASSERT_TRUE(server.loop.runUntil([&] { return !client.heard->ids.empty(); }));
    EXPECT_TRUE(valueAt(*server.clients[0].heard->last, "/data/payload") == payload);
    EXPECT_TRUE(valueAt(*client.heard->last, "/data/payload") == payload);
}

TEST_P(EveryKind, ServesABlockingClientAndLeavesNoDescriptor)
{
    Server server(GetParam());
    const std::size_t descriptors = openDescriptors();
    auto answers = std::async(std::launch::async, [&, endpoint = server.listener->endpoint()] {
        const End client(getPipeFactory().create(GetParam()));
        EXPECT_EQ(client->connect(&endpoint), 0) << getErrorMessage();
        EXPECT_EQ(client->writeMessage(packet("ask")), 0);
        return Texts{readID(*client.pipe), readID(*client.pipe)};
    });

    // The client thread can get its answers only while this thread runs the loop.
    ASSERT_TRUE(server.hears(0, "ask"));
    server.clients[0]->post(packet("last words"));
    server.clients[0]->forceClose();
    // The client is destroyed on its own thread before the result is ready, so the count below no
    // longer includes its descriptors. The message queued before the forced close still arrives,
    // and only then the end.
    EXPECT_THAT(answers.get(), ElementsAre("last words", "(none)"));
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_P(EveryKind, WritingToAVanishedPeerClosesWithoutASignal)
{
    Server server(GetParam());
    const End client = server.connect();
    client->post(packet("hello"));
    ASSERT_TRUE(server.hears(0, "hello"));

    client->detach();  // drops the socket without a word
    // The loop does not run between the detach and these writes, so the pipe finds out by writing.
    // Over TCP the first write may still succeed; a later one meets a broken connection, which
    // raises SIGPIPE and ends the process unless that is suppressed.
    server.clients[0]->writeMessage(packet("1", std::string(MIB, 'x')));
    server.clients[0]->writeMessage(packet("2", std::string(MIB, 'x')));
    ASSERT_TRUE(server.loop.runUntil([&] { return server.clients[0].hasClosed(); }));
    EXPECT_EQ(server.clients[0]->post(packet("3")), -1);
}

TEST_P(EveryKind, ConnectingToNobodyFailsAndStillReportsOneClose)
{
    Server server(GetParam());
    const QKLConnectivityInfo endpoint = server.listener->endpoint();
    server.listener->stop();

    const End blocking(getPipeFactory().create(GetParam()));
    EXPECT_EQ(blocking->connect(&endpoint), -1);
    EXPECT_THAT(getErrorMessage(), HasSubstr("Cannot connect to"));

    const End looped(getPipeFactory().create(GetParam()));
    looped->initialize(server.loop);
    // The refusal may show at once or only in the loop. Both ways lead to one close, reported from
    // the loop and not from inside either call.
    if (looped->connect(&endpoint) != 0)
        looped->forceClose();
    EXPECT_FALSE(looped.hasClosed());
    ASSERT_TRUE(server.loop.runUntil([&] { return looped.hasClosed(); }));
    looped->forceClose();
    server.loop.settle();
    EXPECT_EQ(looped.heard->closes.size(), 1u);
}

TEST(NamedPipeListener, ReplacesAStaleSocketButNoLiveOneAndNoFile)
{
    Server server("NamedPipe");
    boundSocket(server.root / "run/stale");
    server.root.write("run/file", "precious");

    const struct {
        std::string name;
        int result;
    } cases[] = {{"stale", 0}, {"qkagent.sock", -1}, {"file", -1}};
    for (const auto& c : cases) {
        const auto listener = makeRef<QKLNamedPipeListenerPrototype>();
        const QKLConnectivityInfo endpoint("NamedPipe", R"(\\.\pipe\)" + c.name);
        EXPECT_EQ(listener->listen(&endpoint, server.loop), c.result) << c.name;
        EXPECT_TRUE(c.result == 0 || errno == EADDRINUSE) << c.name;
        listener->stop();
        // Stopping removes the socket that this listener made, but leaves the live server's socket
        // and the plain file, which a failed listen never owned.
        EXPECT_EQ(std::filesystem::exists(server.root / ("run/" + c.name)), c.result != 0) << c.name;
    }
}

TEST(NamedPipeListener, WorksInADeepFolder)
{
    const TemporaryFolder folder;
    // These 200 characters alone exceed the 108 bytes that Linux has for a socket path, so the
    // full path cannot be bound as it stands.
    const std::string deep = folder / std::string(200, 'd');
    std::filesystem::create_directory(deep);

    Server server("NamedPipe", deep + "/socket");
    // The End is gone after this statement, and the message still has to get through.
    server.connect()->post(packet("hello"));
    EXPECT_TRUE(server.hears(0, "hello"));
}

TEST(NamedPipeListener, KeepsACrowdWaitingWhilePaused)
{
    constexpr std::size_t CROWD = 400;
    Server server("NamedPipe");
    server.listener->pause();
    std::vector<End> crowd(CROWD);
    for (const End& client : crowd)
        ASSERT_EQ(client->connect(&server.listener->endpoint()), 0) << getErrorMessage();
    // Clients waiting in the backlog must not keep the loop of a paused listener awake.
    EXPECT_TRUE(sleeps(server.loop));
    EXPECT_TRUE(server.clients.empty());

    // Null for both resumes the paused listener on the endpoint and loop it had.
    ASSERT_EQ(server.listener->listen(nullptr, nullptr), 0);
    EXPECT_TRUE(server.loop.runUntil([&] { return server.clients.size() == CROWD; }));
}

TEST(NamedPipeListener, PausesWhileThereAreNoDescriptors)
{
    const LogCapture log;
    Server server("NamedPipe");
    server.connect()->post(packet("before"));
    ASSERT_TRUE(server.hears(0, "before"));
    // Connects before the limit falls, as a new socket could not be opened afterwards. It then
    // waits in the backlog until the server can accept.
    server.connect()->post(packet("patient"));

    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    const rlimit few{openDescriptors() + 8, before.rlim_max};
    setrlimit(RLIMIT_NOFILE, &few);
    std::vector<int> hoard;
    for (int copy = 0; (copy = dup(STDIN_FILENO)) >= 0;)
        hoard.push_back(copy);
    const bool slept = sleeps(server.loop) || sleeps(server.loop);  // a retry may fall into one of them
    // Descriptors and limit come back before the checks and before the last run of the loop, in
    // which the waiting client is accepted.
    for (const int copy : hoard)
        close(copy);
    setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_TRUE(slept);
    EXPECT_EQ(server.clients.size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("Cannot accept clients"));
    EXPECT_TRUE(server.hears(1, "patient"));
}

TEST(NamedPipe, WaitsForRoomInAFullBacklog)
{
    TestLoop loop;
    const TemporaryFolder folder;
    const QKLConnectivityInfo endpoint("NamedPipe", folder / "socket");
    const QKLHandlePtr narrow = boundSocket(endpoint.address);
    ASSERT_EQ(listen(narrow->getHandle(), 0), 0);
    // Takes the one place that Linux gives a backlog of 0, so the next client finds none.
    const End first;
    ASSERT_EQ(first->connect(&endpoint), 0);

    const End impatient;
    impatient->setPatience(30ms);
    EXPECT_EQ(impatient->connect(&endpoint), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    const End looped;
    looped->initialize(loop);
    ASSERT_EQ(looped->connect(&endpoint), 0);
    looped->post(packet("queued"), looped.heard);
    loop.settle();
    EXPECT_EQ(looped.heard->writes, 0);

    const auto acceptNext = [&] { return End(makeHandle(accept(narrow->getHandle(), nullptr, nullptr))); };
    // Accepts and drops the first client, which frees its place for looped. The next accept gets
    // looped and not impatient, whose attempt ended with its patience.
    acceptNext();
    ASSERT_TRUE(loop.runUntil([&] { return looped.heard->writes == 1; }));
    EXPECT_EQ(readID(*acceptNext().pipe), "queued");
}

TEST(TlsPipe, TrustsOnlyPinnedCertificatesAndRereadsThem)
{
    Server server("SSL");
    const std::string stranger = server.root / "stranger.pem";
    // With the same name but another key, a client that compared only names would take the
    // server's certificate for the trusted one.
    ASSERT_EQ(generateCertificate("agent", stranger, server.root / "stranger.key"), 0);  // the same name
    server.root.write("etc/trusted.pem", readFile(stranger).value());

    const LogCapture log;
    const End wary = server.connect();
    std::size_t written = 0;
    // Counts the bytes that go out. Zero shows that the secret was held back until the server was
    // trusted, which never happened.
    wary->setRWNHandlers([&](const char*, std::size_t size) { written += size; }, {});
    wary->post(packet("secret"));
    ASSERT_TRUE(server.loop.runUntil([&] { return wary.hasClosed() && server.clients.at(0).hasClosed(); }));
    EXPECT_THAT(wary.heard->closes, ElementsAre(EACCES));
    EXPECT_EQ(written, 0u);
    EXPECT_THAT(server.clients[0].heard->ids, ElementsAre());
    EXPECT_THAT(log.text(), HasSubstr("is not trusted"));

    // The file now holds both certificates, with the needed one second. The listener runs on, and
    // the new connection has to read the file afresh.
    server.root.write("etc/trusted.pem", readFile(stranger).value() + readFile(server.root / "etc/agent.pem").value());
    server.connect()->post(packet("secret"));
    EXPECT_TRUE(server.hears(1, "secret"));

    const auto trustless = makeRef<QKLSSLPipePrototype>();
    trustless->setTrustedFile(server.root / "missing.pem");
    EXPECT_EQ(trustless->connect(&server.listener->endpoint()), -1);
    EXPECT_THAT(getErrorMessage(), HasSubstr("missing.pem"));
}

TEST(TlsPipe, AClientThatStallsOrBabblesBlocksNobody)
{
    Server server("SSL");
    const int port = server.listener->endpoint().port;
    const QKLHandlePtr stalling = tcpClient(port);
    // Sends three bytes and then nothing, so this handshake never ends, and the loop must neither
    // wait for it nor spin.
    ASSERT_EQ(::send(stalling->getHandle(), "\x16\x03\x01", 3, 0), 3);
    const QKLHandlePtr babbling = tcpClient(port);
    const std::string plain = bytesOf(packet("plain"), WireForm::Text);
    ASSERT_GT(::send(babbling->getHandle(), plain.data(), plain.size(), 0), 0);

    const QKLConnectivityInfo byName("SSL", "localhost", port);
    server.connect(&byName)->post(packet("hello"));
    ASSERT_TRUE(server.hears(2, "hello"));
    EXPECT_FALSE(server.clients[0].hasClosed());
    EXPECT_THAT(server.clients[1].heard->closes, ElementsAre(EPROTO));
    EXPECT_THAT(server.clients[1].heard->ids, ElementsAre());
    EXPECT_TRUE(sleeps(server.loop));

    QKLConnectivityInfo peer;
    ASSERT_EQ(server.clients[2]->getPeerInfo(peer), 0);
    EXPECT_EQ(peer.protocol + " " + peer.address, "SSL 127.0.0.1");
}

TEST(TlsListener, SaysWhyItCannotListen)
{
    Server server("SSL");
    const auto second = makeRef<QKLMultiplexedListenerPrototype>();
    EXPECT_EQ(second->listen(&server.listener->endpoint(), server.loop), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(server.root / "etc/agent.key").permissions(),
              perms::owner_read | perms::owner_write);
    // Overwrites the agent's key but not its certificate, so the two no longer belong together.
    ASSERT_EQ(generateCertificate("other", server.root / "other.pem", server.root / "etc/agent.key"), 0);
    const QKLConnectivityInfo anyPort("SSL", "");
    EXPECT_EQ(second->listen(&anyPort, server.loop), -1);
    EXPECT_THAT(getErrorMessage(), HasSubstr("agent.key"));
}

}  // namespace
}  // namespace QKL::Test
