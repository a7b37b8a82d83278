// A generic director whose links lead to a peer that the test plays, on a real socket and by a clock that it moves.
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "QKLControl/director/DirectorFixture.h"
#include "QKLControl/director/QKLGenDirector.h"
#include "QKLEnvironment/QKLChildEnvPipeFactory.h"
#include "QKLSecurity/QKLProtectedStorage.h"
#include "support/Promptly.h"

#include <deque>
#include <malloc.h>

namespace QKL::Test {
namespace {

// Two partners with different rules: PEER is the master or a slave of the agent under test, CHILD
// an environment below it. Both are reached through the same socket.
const std::string PEER = eid('2');
const std::string CHILD = eid('3');

std::size_t allocated()
{
    // glibc counts blocks obtained by mmap in hblkhd and not in uordblks, so the sum is needed to
    // see large blocks too.
    const auto heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

/// The far side of the latest link.
class Peer : public QKLTaskHandlerPrototype {
public:
    // The raw pointer comes with ownership, which passes to the queue's holder.
    void handle(QKLMessage* message) override { received.emplace_back(message); }
    void closed(int) override { ++closes; }

    // Replaced by each new connection, so it is the latest one even if that has closed. The tests
    // take calls > closes to mean that a connection is open.
    Ref<QKLEventLoopPipePrototype> pipe;
    std::deque<QKLMessageHolder> received;
    int calls = 0;
    int closes = 0;
};

// Makes the accesser map public, so that tests can add probes without a connection and see whether
// a link exists.
class OpenGenDirector : public QKLGenDirectorPrototype {
public:
    using QKLGenDirectorPrototype::QKLAccessersMap;
    using QKLGenDirectorPrototype::QKLGenDirectorPrototype;
};

class Links : public testing::Test {
protected:
    // The role of the agent under test; the peer has the other one.
    enum Role { Master, Slave };

    Links()
    {
        // The list of operators is shared by the whole process, so what is in it already is
        // dropped before this director starts.
        QKLOpFactory::getOperatorsList().clear();
        // Runs for each incoming connection. The handler is set before accept(), so the first
        // message already finds the peer.
        listener->advice([this](const Ref<QKLEventLoopPipePrototype>& pipe) {
            peer->pipe = pipe;
            ++peer->calls;
            pipe->initialize(loop);
            pipe->setDefaultHandler(peer);
            return pipe->accept();
        });
        const QKLConnectivityInfo endpoint("NamedPipe", socket);
        listener->listen(&endpoint, loop);
    }

    /// The peer is the other one of the pair, and the agent of a child environment too.
    void start(Role role, const std::string& settings = {})
    {
        // The login that the agent presents to its master. ASlaveLogsInAndSendsItsStartTwice
        // expects exactly this pair.
        QKLProtectedStorage::setMasterLogin(OWN, "secret");
        // The child is marked as running and its pipe is the peer's socket, so a link to CHILD
        // comes to the same listener as one to PEER. Both files have to be written before loadAll
        // reads them.
        root.write("etc/environments.xml",
                   element("data", element("env", element("eid", CHILD) + element("parent", OWN) +
                                                      "<running>1</running>" + element("pipe", socket))));
        // An agent that is its own master has the role Master. PEER is listed as a slave and has a
        // route in either role.
        const std::string agent = element("eid", OWN) + element("master", role == Master ? OWN : PEER) +
                                  element("slaves", element("eid", PEER)) +
                                  element("routes", element("route", element("eid", PEER) + wayToPeer()));
        root.write("etc/reveded.conf",
                   element("data", element("system", element("configuration", agent)) +
                                       element("director", element("configuration", LISTENERS + settings))));
        ASSERT_EQ(director->loadAll(nullptr), 0);
        // The probes go into the map after the configuration is loaded, and then the loop runs
        // until nothing is pending, so a test begins with the start-up work done.
        client = add("client");
        sessionm = add("sessionm");
        loop.settle();
    }

    /// As a slave whose link to the master is up.
    void startLoggedIn(const std::string& settings = {})
    {
        start(Slave, settings);
        // The slave sends its login without waiting for the greeting. acceptLogin() takes it from
        // the front of the queue, and after the two events are removed the next message is the
        // test's own.
        greet();
        acceptLogin();
        next();  // the two start-up events
        next();
    }

    std::string wayToPeer() const { return "<protocol>NamedPipe</protocol>" + element("address", socket); }

    Ref<Probe> add(const std::string& id)
    {
        auto probe = makeRef<Probe>(director, id);
        // Bypasses the director's own way of registering. An id that is in use is replaced.
        director->QKLAccessersMap[id] = probe;
        return probe;
    }

    bool hasLink(const std::string& id) const { return director->QKLAccessersMap.contains(id); }

    void askOn(const std::string& host, const std::string& more = {})
    {
        // Each request made this way has the same id, 7, which several tests rely on.
        client->ask("<target>sample</target>" + element("dst", element("host", host)) + more + "<data/>");
    }

    template <class Condition>
    void await(Condition condition)
    {
        // Throws because gtest's ASSERT macros work only in functions that return void and leave
        // just that function. The exception also ends the test when the wait is inside a helper.
        if (!loop.runUntil(condition))
            throw std::runtime_error("waited in vain");
    }

    QKLMessageHolder next()
    {
        // Gives the messages in the order of their arrival and fails the test if none comes.
        await([&] { return !peer->received.empty(); });
        auto message = std::move(peer->received.front());
        peer->received.pop_front();
        return message;
    }

    Codes awaitCodes(std::size_t count = 1)
    {
        await([&] { return client->received.size() >= count; });
        // Once enough replies are there the loop still runs until it is idle, so a reply too many
        // shows up in the codes as well.
        loop.settle();
        return codes(client->take());
    }

    void send(QKLMessageHolder message)
    {
        // Waits for an open connection, since the director may still be connecting. When send
        // returns, the loop has run until idle, so the director has dealt with the message.
        await([&] { return peer->calls > peer->closes; });
        peer->pipe->post(message.release());
        loop.settle();
    }
    void send(const std::string& content, const std::string& header = {})
    {
        send(fromXml("<packet " + header + ">" + content + "</packet>"));
    }

    void greet(const std::string& body = element("eid", PEER))
    {
        // By default the eid is PEER's even on the link to CHILD, which accepts it. A connection
        // opened to a named slave does not accept another eid.
        send("<target>agent</target>" + element("data", body));
    }

    /// As the far side's connection and operator would, which know the link by a name of their own.
    void answer(QKLMessage& request, const std::string& path = "ok")
    {
        // The reply is then addressed to "qkclient9", which does not exist here. The link has to
        // find the asker from what it noted when it sent the request.
        request.setOrigin("qkclient9");
        auto reply = makeReply(request, "sample");
        reply->body().append(path);
        send(std::move(reply));
    }

    // Answers whatever is at the front of the queue, so the login must be the oldest message not
    // yet read.
    void acceptLogin() { answer(*next(), "system/session_token"); }

    void grantCredentials()
    {
        // A master asks sessionm for the login it presents to a slave. Until this answer comes,
        // the link sends nothing.
        await([&] { return !sessionm->received.empty(); });
        auto reply = makeReply(*sessionm->take().front(), "sessionm");
        reply->body().append("sessionm/login_record/name", OWN);
        director->handleIncoming(reply.release(), sessionm);
    }

    /// How many requests the link to the peer waits on.
    std::string running()
    {
        const auto state = sessionm->command(element("get_state", element("id", PEER)));
        return valueAt(*state, "/data/system/state/processing_message_size");
    }

    std::string connect(const std::string& information, const std::string& routing = {})
    {
        // Returns the id under which the director keeps the new connection. Tests use it as a
        // target, as the origin to expect and with hasLink.
        const auto reply = client->command(element("connect", element("connection_info", information)), routing);
        return valueAt(*reply, "/data/system/id");
    }

    void TearDown() override
    {
        // The restart comes from no accesser, so unlike one from a link it is obeyed, and the loop
        // below returns.
        auto restart = makePacket();
        addSystemCommand(*restart, "restart");
        director->handleIncoming(restart.release(), nullptr);
        loop->loop();
        // The operator threads have to be finished before the members they may still use are
        // destroyed.
        EXPECT_TRUE(waitForOperatorThreads(30s));
        listener->stop();
        // One test unregisters a pipe class. The factories outlive the fixture, so the kinds noted
        // when it was built are put back for the tests that follow.
        for (const auto& [kind, description] : m_pipeKinds)
            getPipeFactory().registerClass(kind, description);
        for (const auto& [kind, maker] : m_childPipeKinds)
            getChildEnvPipeFactory().registerClass(kind, maker);
    }

    static constexpr const char* LISTENERS =
        "<listeners><listener><protocol>NamedPipe</protocol></listener></listeners>";

    // The order matters: the socket's path needs root and the director needs loop, and destruction
    // runs in reverse, so both outlive what uses them.
    TestRoot root;
    TestLoop loop;
    const std::string socket = root / "run/peer.sock";
    const Ref<Peer> peer = makeRef<Peer>();
    const Ref<QKLGenericListenerPrototype> listener = makeRef<QKLNamedPipeListenerPrototype>();
    const Ref<OpenGenDirector> director = makeRef<OpenGenDirector>("director", loop);
    Ref<Probe> client;
    Ref<Probe> sessionm;

private:
    const QKLPipeFactory::Kinds m_pipeKinds{getPipeFactory().begin(), getPipeFactory().end()};
    const QKLChildEnvPipeFactory::Kinds m_childPipeKinds{getChildEnvPipeFactory().begin(),
                                                         getChildEnvPipeFactory().end()};
};

TEST_F(Links, ASlaveLogsInAndSendsItsStartTwice)
{
    start(Slave);
    const auto login = next();
    EXPECT_EQ(valueAt(*login, "/data/system/login/name"), OWN);
    EXPECT_EQ(valueAt(*login, "/data/system/login/password"), "secret");

    // The start-up event comes first for the two subscriptions without a source host, then once
    // more with OWN as a further target and as the source host.
    const auto forSubscribers = next();
    EXPECT_THAT(forSubscribers->targets(), ElementsAre("event_subscription", "startup_subscription"));
    EXPECT_FALSE(forSubscribers->root().contains("src/host"));
    const auto forTheLink = next();
    EXPECT_THAT(forTheLink->targets(), ElementsAre("event_subscription", "startup_subscription", OWN));
    EXPECT_EQ(valueAt(*forTheLink, "/src/host"), OWN);
    EXPECT_EQ(forTheLink->priority(), Priority::Session);
}

TEST_F(Links, OfAllButRequestsOnlyStartUpEventsLeave)
{
    startLoggedIn();
    // If this one-way message went out, it would be the first to arrive, and the check for session
    // "s1" below would fail.
    client->tell("<target>news</target><dst><host>master</host></dst><data/>");
    const std::string token = "<security_token>user:ann</security_token>";
    askOn("master", "<session>s1</session>" + token);
    askOn("master", token);

    const auto inSession = next();
    EXPECT_EQ(valueAt(*inSession, "/session"), "s1");
    EXPECT_FALSE(inSession->root().contains(Tag::SecurityToken)) << "the session stands for it there";
    EXPECT_TRUE(next()->root().contains(Tag::SecurityToken));
}

TEST_F(Links, AMasterSendsNothingAheadOfItsLogin)
{
    start(Master);
    // Four things pile up before the credentials are there: a subscription, two requests and a
    // start-up event between them. After the login the subscription goes first and the others
    // follow in the order in which they were sent.
    client->command("<subscribe><name>news</name></subscribe>");
    askOn(PEER, "<first/>");
    client->tell(element("target", PEER) + "<dst><target>startup_subscription</target></dst>");
    askOn(PEER, "<second/>");
    loop.settle();
    EXPECT_THAT(peer->received, IsEmpty());

    grantCredentials();
    EXPECT_EQ(valueAt(*next(), "/data/system/login/name"), OWN);
    EXPECT_EQ(valueAt(*next(), "/data/system/subscribe/name"), "news");
    EXPECT_TRUE(next()->root().contains("first"));
    EXPECT_EQ(next()->destination(), "startup_subscription");
    EXPECT_TRUE(next()->root().contains("second"));
}

TEST_F(Links, AMasterForwardsANameWhenItsFirstSubscriberComesAndItsLastGoes)
{
    start(Master);
    askOn(PEER);
    grantCredentials();
    // The request is removed together with the login, so only changes to the subscriptions are
    // left to arrive.
    next();  // the login
    next();

    const auto other = add("other");
    const auto change = [](Probe& subscriber, const char* command) {
        subscriber.command(formatText("<%s><name>news</name></%s>", command, command));
    };
    // The number of subscribers goes 1, 2, 1, 0. Only the step from 0 to 1 and the one from 1 to 0
    // concern the far side, which makes two messages for four commands.
    change(*client, "subscribe");
    change(*other, "subscribe");
    change(*client, "unsubscribe");
    change(*other, "unsubscribe");
    EXPECT_EQ(valueAt(*next(), "/data/system/subscribe/name"), "news");
    EXPECT_EQ(valueAt(*next(), "/data/system/unsubscribe/name"), "news");
    loop.settle();
    EXPECT_THAT(peer->received, IsEmpty());
}

TEST_F(Links, CredentialsForALinkThatHasEndedReachNobody)
{
    start(Master);
    const auto spy = add("spy");
    // The spy subscribes to the name PEER. Once the link is gone, a login addressed to that name
    // would find the spy instead and hand it the credentials.
    spy->command(element("subscribe", element("name", PEER)));
    askOn(PEER);
    await([&] { return peer->pipe != nullptr; });
    peer->pipe->forceClose();
    EXPECT_EQ(awaitCodes(), Codes{ErrorCode::LinkClosed});

    grantCredentials();
    EXPECT_THAT(spy->received, IsEmpty());
}

TEST_F(Links, AMasterThatGetsNoCredentialsEndsTheLinkAtOnce)
{
    // With 600 seconds to go and a clock that nobody advances, the end of the link can only come
    // from the error reply and not from the timeout.
    start(Master, "<default_remote><connect_timeout>600</connect_timeout></default_remote>");
    askOn(PEER);
    await([&] { return !sessionm->received.empty(); });
    director->handleIncoming(
        makeErrorReply(*sessionm->take().front(), "sessionm", ErrorCode::UnknownHost, PEER).release(), sessionm);

    EXPECT_EQ(awaitCodes(), Codes{ErrorCode::LinkClosed});
    EXPECT_FALSE(hasLink(PEER));
    EXPECT_THAT(peer->received, IsEmpty());
}

TEST_F(Links, APeerThatNeverSpeaksHasUntilTheConnectTimeout)
{
    // For PEER, a slave of this master, the extra comes on top: 20 + 5 = 25 seconds. The child has
    // its own limit of 7.
    start(Master, "<default_remote><connect_timeout>20</connect_timeout><master_connect_extra>5</master_connect_extra>"
                  "<child_connect_timeout>7</child_connect_timeout></default_remote>");
    for (const auto& [host, patience] : {std::pair(PEER, 25s), std::pair(CHILD, 7s)}) {
        askOn(host);
        if (host == PEER)
            grantCredentials();  // no sign of the peer's life
        // Checked two seconds before the limit, at 23 and 5 seconds, and again at the limit
        // itself.
        loop.advance(patience - 2s);
        EXPECT_THAT(client->received, IsEmpty()) << host;
        loop.advance(2s);
        EXPECT_EQ(codes(client->take()), Codes{ErrorCode::LinkClosed}) << host;
        EXPECT_FALSE(hasLink(host));
    }
}

TEST_F(Links, OnlyWhatTheFarSideSendsKeepsALinkAlive)
{
    startLoggedIn();
    askOn("master");
    // 590 seconds of silence are still within the limit, and the answer starts the count anew.
    loop.advance(590s);
    answer(*next());
    EXPECT_EQ(awaitCodes(), Codes{0});

    // Requests go out at 0, 190 and 380 seconds after that answer. At 570 the link is still up and
    // by 600 it has ended, so sending has not prolonged it.
    for (int request = 0; request < 3; ++request) {
        askOn("master");
        loop.advance(190s);
    }
    EXPECT_THAT(client->received, IsEmpty());
    loop.advance(30s);
    // The parentheses make three copies of the code; braces would make a list of two numbers.
    EXPECT_EQ(codes(client->take()), Codes(3, ErrorCode::LinkClosed)) << "however much was sent into it";
}

TEST_F(Links, ARequestWhoseTimeTheFarSideLetsPassIsAnsweredHereAndOnlyHere)
{
    startLoggedIn();
    client->ask("<target>sample</target><dst><host>master</host></dst><data/>",
                R"(flags="2" version="40500" timeout="20")");
    // The request's own limit is 20 seconds. This side waits beyond it: still silent at 22, it
    // answers by 23.
    const auto request = next();
    loop.advance(22s);
    EXPECT_THAT(client->received, IsEmpty()) << "the far side has a moment to say so itself";
    loop.advance(1s);
    EXPECT_EQ(codes(client->take()), Codes{ErrorCode::Timeout});

    const LogCapture log;
    // The client already has its Timeout, so the late answer may not reach it as a second one; the
    // link still knows the id and logs the drop.
    answer(*request);
    EXPECT_THAT(client->received, IsEmpty());
    EXPECT_TRUE(log.contains("Dropped a late answer to 7"));

    // The earlier record for id 7 must not swallow the answer to this new request.
    askOn("master");  // with the same id
    answer(*next());
    EXPECT_EQ(awaitCodes(), Codes{0}) << "the link lives on";
}

TEST_F(Links, WhatRanOutOfTimeHereKeepsNoneOfItsDataWhileItsAnswerMayStillCome)
{
    constexpr int REQUESTS = 200;
    constexpr std::size_t DATA_SIZE = 64 << 10;
    startLoggedIn();
    const std::string content = "<target>sample</target><dst><host>master</host></dst>" +
                                element("data", element("sample", element("echo", std::string(DATA_SIZE, 'x'))));
    // Measured after the content is built, so its own 64 KiB do not count.
    const auto before = allocated();
    for (int sent = 0; sent < REQUESTS; ++sent) {
        client->ask(content, R"(flags="2" version="40500" timeout="20")");
        next();  // read there, and never answered
    }
    loop.advance(23s);
    EXPECT_EQ(codes(client->take()), Codes(REQUESTS, ErrorCode::Timeout));
    if (!SANITIZED) {
        // 200 requests of 64 KiB are 12.5 MiB, and a sixteenth leaves about 4 KiB for each.
        // Records without data fit into that, kept packets do not. Sanitizers replace the
        // allocator, so the figures mean nothing there.
        EXPECT_LT(allocated() - before, REQUESTS * DATA_SIZE / 16);
    }
}

TEST_F(Links, WhatAClientHasOpenedThereIsKeptWithoutTheDataOfItsConnect)
{
    constexpr int CONNECTIONS = 64;  // as many as are closed there when the client leaves
    constexpr std::size_t DATA_SIZE = 64 << 10;
    startLoggedIn();
    const std::string information = "<address>there</address>" + element("password", std::string(DATA_SIZE, 'x'));
    const std::string content =
        "<target>system</target><dst><host>master</host></dst>" +
        element("data", element("system", element("connect", element("connection_info", information))));
    const auto before = allocated();
    for (int opened = 0; opened < CONNECTIONS; ++opened) {
        client->ask(content);
        // Answered by hand and not through answer(), because the reply must carry the id of the
        // opened connection, "far0" to "far63". The link needs it to close the connection later.
        auto request = next();
        request->setOrigin("qkclient9");
        auto reply = makeReply(*request, "director");
        reply->body().append("system/id", "far" + std::to_string(opened));
        send(std::move(reply));
    }
    EXPECT_EQ(client->take().size(), CONNECTIONS);
    if (!SANITIZED) {
        // The allowance is again 4 KiB for each connection, 256 KiB of the 4 MiB sent.
        EXPECT_LT(allocated() - before, CONNECTIONS * DATA_SIZE / 16);
    }

    // The client's departure must close each connection it opened on the far side, in the order of
    // opening.
    client->end();
    for (int closed = 0; closed < CONNECTIONS; ++closed) {
        const auto close = next();
        EXPECT_EQ(valueAt(*close, "/data/system/close/id"), "far" + std::to_string(closed));
        EXPECT_FALSE(close->root().contains("data/system/connect"));
    }
}

TEST_F(Links, AFarSideThatStartsAnewBehindAConnectionThatLooksOpenGetsAFreshOne)
{
    startLoggedIn();
    askOn("master");
    next();
    // Acts as a link on which the master announces its own start. The source host tells the
    // director which agent has started.
    const auto announce = [&] {
        add("master's link")
            ->tell("<target>startup_subscription</target>" + element("target", PEER) +
                   element("src", element("host", PEER)));
        loop.settle();
    };
    announce();
    EXPECT_EQ(peer->calls, 1) << "a connection that is this young may lead to the agent that has started";

    peer->received.clear();
    // Ten seconds later the same announcement can no longer belong to the existing connection.
    // That one is given up, the waiting request gets LinkClosed, and a second connection is made.
    loop.advance(10s);
    announce();
    EXPECT_EQ(awaitCodes(), Codes{ErrorCode::LinkClosed});
    await([&] { return peer->calls == 2 && peer->closes == 1; });
    greet();
    acceptLogin();
}

TEST_F(Links, NothingFromTheFarSideIsPassedOnBeforeTheLoginIsAnswered)
{
    start(Slave);
    greet();
    const auto login = next();
    next();  // the two start-up events
    next();
    askOn("master");
    const auto request = next();

    const LogCapture log;
    // The request has gone out already, but its answer is dropped while the login is open. The
    // request stays pending, so the same answer is accepted further down.
    answer(*request);
    answer(*login, "system/session_token");
    EXPECT_THAT(client->received, IsEmpty());
    EXPECT_TRUE(log.contains("which came before the login was answered"));

    answer(*request);
    EXPECT_EQ(awaitCodes(), Codes{0});
}

TEST_F(Links, AConnectionEndsWithTheClientOrInstanceThatOpenedIt)
{
    start(Master);
    // Name and password come with the connect, so the login needs no credentials from sessionm.
    const std::string information = wayToPeer() + "<name>ann</name><password>own</password>";
    const auto byInstance = connect(information, "<src><index>4</index></src>");
    acceptLogin();
    const auto byClient = connect(information);
    acceptLogin();

    // Both connections belong to "client". The one opened by instance 4 ends with that instance
    // alone, the one opened without an index only when the whole client leaves.
    director->broadcastDisconnect(nullptr, "client", "5", {}, {}, {});
    loop.settle();
    EXPECT_TRUE(hasLink(byInstance)) << "another instance of it";
    director->broadcastDisconnect(nullptr, "client", "4", {}, {}, {});
    await([&] { return !hasLink(byInstance); });
    EXPECT_TRUE(hasLink(byClient));

    client->end();
    await([&] { return !hasLink(byClient) && peer->closes == 2; });
}

TEST_F(Links, EveryRefusalAnswersWhatWaited)
{
    start(Slave);
    // A greeting without an eid, an error in answer to the login, and bytes that are no packet,
    // closed by the zero that ends a message.
    const std::function<void()> refusals[] = {
        [&] { greet("<ok/>"); },
        [&] { answer(*next(), "system/error"); },
        [&] { peer->pipe->startRawWrite(nullptr, std::string("no packet") + '\0'); },
    };
    for (const auto& refuse : refusals) {
        askOn("master");
        askOn("master");
        await([&] { return peer->calls > peer->closes; });
        refuse();
        EXPECT_EQ(awaitCodes(2), Codes(2, ErrorCode::LinkClosed));
        await([&] { return peer->calls == peer->closes; });
        // The second refusal answers the message at the front of the queue as the login, so
        // nothing from the previous connection may be left there.
        peer->received.clear();
    }

    listener->stop();  // now connecting fails while the link starts
    for (const auto& host : {PEER, CHILD}) {
        askOn(host);
        EXPECT_EQ(awaitCodes(), Codes{ErrorCode::LinkClosed});
        EXPECT_FALSE(hasLink(host));
    }
}

TEST_F(Links, ALinkThatCannotBeMadeIsAnsweredAndNotKept)
{
    start(Master);
    // Without this class no pipe can be made, so the failure comes at once. TearDown registers it
    // again.
    getPipeFactory().unregisterClass("NamedPipe");
    askOn(PEER);
    client->tell("<target>sample</target><dst><host>" + PEER + "</host></dst><data/>");
    EXPECT_EQ(codes(client->take()), (Codes{ErrorCode::CannotConnect, ErrorCode::CannotConnect}))
        << "whether it is a request or not";
    EXPECT_FALSE(hasLink(PEER));
}

TEST_F(Links, AConnectionToASlaveEndsWhenAnotherAgentGreets)
{
    start(Master);
    // Here the address is an agent's eid, not a socket. The connection is bound to PEER, so a
    // greeting from CHILD ends it and the request waiting on it is answered.
    const auto connection = connect("<protocol>agent</protocol>" + element("address", PEER));
    client->ask(element("target", connection) + "<data/>");
    greet(element("eid", CHILD));
    EXPECT_EQ(awaitCodes(), Codes{ErrorCode::LinkClosed});
}

TEST_F(Links, RequestsForAChildQueueUntilItGreets)
{
    start(Master, "<client><queue>2</queue></client>");
    // A request that is still queued can be cancelled here: it gets 311 and the cancel itself 0,
    // and its place in the queue is free again.
    askOn(CHILD);
    client->ask("<data><system><cancel><message_id>7</message_id></cancel></system></data>");
    EXPECT_EQ(codes(client->take()), (Codes{311, 0}));

    // The queue holds two, so the third request is refused with 306 and does not push out an
    // earlier one.
    for (const char* mark : {"<first/>", "<second/>", "<too_many/>"})
        askOn(CHILD, mark);
    EXPECT_THAT(codes(client->take()), testing::Contains(306));

    greet();
    EXPECT_TRUE(next()->root().contains("first"));
    EXPECT_TRUE(next()->root().contains("second"));
}

TEST_F(Links, AClientsLoginIntoAChildHoldsUpNoOtherAnswer)
{
    start(Master);
    askOn(CHILD);
    greet();
    const auto request = next();
    // A login of the client's own, with id 8 to tell it from the request with id 7. Unlike the
    // agent's login to its master, it must not hold back other answers on the link.
    const std::string login = "<packet id='8' flags='2' version='40500'><origin>client</origin>" +
                              element("dst", element("host", CHILD)) +
                              "<data><system><login/></system></data></packet>";
    director->handleIncoming(fromXml(login).release(), client);
    const auto loginThere = next();

    answer(*request);
    EXPECT_EQ(awaitCodes(), Codes{0}) << "an answer that comes before the login's";
    answer(*loginThere);
    EXPECT_EQ(awaitCodes(), Codes{0});
}

TEST_F(Links, AChildThatAnnouncesItsStartGetsAFreshConnection)
{
    start(Master);
    askOn(CHILD);
    await([&] { return peer->calls == 1; });
    // The child has not greeted yet when its start is announced. The request that waits gets no
    // error; it moves to the second connection and is answered there.
    add("child's link")
        ->tell("<target>startup_subscription</target>" + element("target", CHILD) +
               element("src", element("host", CHILD)));

    await([&] { return peer->calls == 2 && peer->closes == 1; });
    answer(*next());
    EXPECT_EQ(awaitCodes(), Codes{0});
}

TEST_F(Links, ACancelReachesTheFarSideAlsoBehindAsManyRequestsAsTheLinkTakesAtOnce)
{
    startLoggedIn();
    const auto ask = [&](const std::string& id) {
        const auto packet = "<packet id='" + id + "' flags='2' version='40500'><origin>client</origin>" +
                            "<target>sample</target>" + element("dst", element("host", "master")) + "<data/></packet>";
        director->handleIncoming(fromXml(packet).release(), client);
    };
    // All in one pass, before the link hands on any of them.
    for (int request = 0; request < 64; ++request)
        ask("r" + std::to_string(request));
    // Cancels the oldest of 64 requests that were handed over without running the loop in between.
    client->ask("<data><system><cancel><message_id>r0</message_id></cancel></system></data>");
    EXPECT_EQ(codes(client->take()), Codes{0});
    loop.settle();
    // Marks the end of the stream: the loop below reads until it arrives, so a missing cancel
    // shows as a failed check and not as an endless wait.
    ask("last");

    bool cancelled = false;
    for (auto message = next(); message->id() != "last"; message = next())
        cancelled = cancelled || valueAt(*message, "/data/system/cancel/message_id") == "r0";
    EXPECT_TRUE(cancelled);
}

TEST_F(Links, RequestsForAChildWaitHereWhileItDoesNotReadAndGoOnceItDoes)
{
    start(Master);
    askOn(CHILD);
    greet();
    next();
    // With the peer no longer reading, the buffers on the way fill up and further requests have to
    // stay in the director's queue.
    peer->pipe->stopReading();
    // Small enough that the thread of the link's connection may hold many at once.
    const std::string pad = element("pad", std::string(2 << 10, 'x'));
    const auto ask = [&](int number) {
        const auto packet = "<packet id='r" + std::to_string(number) + "' flags='2' version='40500'>" +
                            "<origin>client</origin><target>sample</target>" + element("dst", element("host", CHILD)) +
                            pad + "<data/></packet>";
        director->handleIncoming(fromXml(packet).release(), client);
    };
    const auto queued = [&] {
        const auto state = sessionm->command(element("get_state", element("id", CHILD)));
        return std::stoi(valueAt(*state, "/data/system/state/queue_size"));
    };
    // Far more than the pipes on the way hold.
    int asked = 0;
    // Asks in batches of 16 until something is queued, with 8192 requests, over 16 MiB, as the
    // upper bound.
    while (asked < 8192 && queued() == 0) {
        for (const int end = asked + 16; asked < end;)
            ask(asked++);
        loop.settle();
    }
    EXPECT_GT(queued(), 0) << "all " << asked << " went into the link's output";

    peer->pipe->startReading();
    // None may be lost, doubled or overtaken, whether it was waiting in the buffers or in the
    // queue.
    for (int number = 0; number < asked; ++number)
        EXPECT_EQ(next()->id(), "r" + std::to_string(number));
    EXPECT_EQ(queued(), 0);
    EXPECT_THAT(client->received, IsEmpty());
}

TEST_F(Links, ACancelThatWantsNoReplyReachesTheFarSideAndItsAnswerGoesNoFurther)
{
    startLoggedIn();
    askOn("master");
    const auto request = next();
    client->tell("<data><system><cancel><message_id>7</message_id></cancel></system></data>");
    const auto cancel = next();
    EXPECT_EQ(valueAt(*cancel, "/data/system/cancel/message_id"), "7");
    client->take();  // what the director says to it

    // The client did not ask for a reply to its cancel, so the far side's answer ends at the link.
    // The cancelled request can still get its own.
    answer(*cancel);
    EXPECT_THAT(client->received, IsEmpty());
    answer(*request);
    EXPECT_EQ(awaitCodes(), Codes{0});
}

TEST_F(Links, EqualIdsOfAnotherAgentsClientsAreToldApart)
{
    startLoggedIn();
    // Both requests come from one client with id 7 and differ only in the source's target. The
    // first is read and left, the second is answered, so each outcome has to return to its own
    // source.
    askOn("master", "<src><target>first</target></src>");
    askOn("master", "<src><target>second</target></src>");
    next();
    answer(*next());
    peer->pipe->forceClose();

    await([&] { return client->received.size() == 2; });
    EXPECT_EQ(codes(client->received), (Codes{0, ErrorCode::LinkClosed}));
    EXPECT_EQ(valueAt(*client->received[0], "/dst/target"), "second");
    EXPECT_EQ(valueAt(*client->received[1], "/dst/target"), "first");
}

TEST_F(Links, EqualIdsOfTheInstancesOfOnePoolAreToldApart)
{
    startLoggedIn();
    // The same with the source's index as the only difference: instance 2 gets the answer and
    // instance 1 the end of the link.
    askOn("master", "<src><index>1</index></src>");
    askOn("master", "<src><index>2</index></src>");
    next();
    answer(*next());
    peer->pipe->forceClose();

    await([&] { return client->received.size() == 2; });
    EXPECT_EQ(codes(client->received), (Codes{0, ErrorCode::LinkClosed}));
    EXPECT_EQ(valueAt(*client->received[0], "/dst/index"), "2");
    EXPECT_EQ(valueAt(*client->received[1], "/dst/index"), "1");
}

TEST_F(Links, AnAnswerThatComesWithTheEndOfTheLinkIsTheOnlyOne)
{
    startLoggedIn();
    askOn("master", "<first/>");
    askOn("master", "<second/>");
    auto first = next();
    next();
    first->setOrigin("qkclient9");
    auto reply = makeReply(*first, "sample");
    reply->body().append("ok");
    // Posted without running the loop, unlike send(). The answer has to be handled before the
    // close, or the first request would also get LinkClosed.
    peer->pipe->post(reply.release());  // and the end in the same pass
    peer->pipe->forceClose();

    await([&] { return client->received.size() >= 2; });
    loop.settle();
    EXPECT_EQ(codes(client->received), (Codes{0, ErrorCode::LinkClosed}));
}

TEST_F(Links, ARequestThatTheFarSideReportsOnHasItsTimeAgainAfterEachReport)
{
    startLoggedIn();
    client->ask("<target>sample</target><dst><host>master</host></dst><data/>",
                R"(flags="2" version="40500" timeout="20")");
    auto request = next();
    request->setOrigin("qkclient9");
    for (int piece = 0; piece < 3; ++piece) {
        // Four waits of 15 seconds add up to 60, three times the limit of 20. The request survives
        // because each piece starts its time anew.
        loop.advance(15s);
        auto more = makeReply(*request, "sample");
        more->body().append("piece");
        more->setType(Flag::More);
        send(std::move(more));
    }
    loop.advance(15s);
    answer(*request);

    await([&] { return !client->received.empty() && isFinalAnswer(*client->received.back()); });
    loop.settle();
    EXPECT_EQ(client->received.size(), 4u) << "three pieces and the answer";
    EXPECT_EQ(codes(client->received).back(), 0);
}

TEST_F(Links, AnInterimAnswerToAComplexRequestEndsIt)
{
    startLoggedIn();
    askOn("master");
    auto request = next();
    request->setOrigin("qkclient9");
    auto reply = makeReply(*request, "sample");
    reply->body().append("ok");
    // More alone keeps a request open, as in the test before. Together with Complex the reply is
    // still delivered, but the link stops waiting.
    reply->setType(Flag::More | Flag::Complex);
    send(std::move(reply));

    EXPECT_EQ(awaitCodes(), Codes{0}) << "it is passed on";
    EXPECT_EQ(running(), "0");
}

TEST_F(Links, ALinkForgetsTheClientsThatHaveLeft)
{
    startLoggedIn();
    askOn("master");
    client->ask("<security_token>user:ann right:5</security_token>"
                "<data><system><broadcast><disconnected/></broadcast></system></data>");
    EXPECT_EQ(running(), "1") << "that may have been any client of another agent";
    client->end();
    EXPECT_EQ(running(), "0");
}

TEST_F(Links, ALinkForgetsWhatRanOutOfTimeForAClientThatHasLeft)
{
    startLoggedIn();
    // Another agent comes, as a client does, by a connection that is named anew each time it is made.
    const auto agent = add("qkclient4-" + OWN);
    for (const auto& requester : {client, agent}) {
        // The client is known by its own id, the agent's request by a source with another target
        // and host. The record must go when the connection that brought it ends, in both cases.
        const bool isClient = requester == client;
        requester->ask("<target>sample</target><dst><host>master</host></dst><data/>" +
                           (isClient ? "" : element("src", element("target", "qkclient3") + element("host", eid('4')))),
                       R"(flags="2" version="40500" timeout="20")");
        const auto request = next();
        loop.advance(23s);
        EXPECT_EQ(codes(requester->take()), Codes{ErrorCode::Timeout});
        requester->end();

        // A far side that never answers would leave its record here for as long as the link lives.
        const LogCapture log;
        // Had the record been kept, the answer would be logged as a late one. With the record gone
        // it is handled like any other incoming message.
        answer(*request);
        EXPECT_FALSE(log.contains("Dropped a late answer to 7")) << (isClient ? "client" : "agent");
        EXPECT_TRUE(log.contains("Incoming message id: 7")) << "it goes on, to nobody";
    }
}

TEST_F(Links, TheFarSideIsHeardOnlyByThoseWhoAskedIt)
{
    // Declares "legacy" as an operator of the compat module. A message that got through to it
    // would load the module, which the log would show.
    root.write("etc/reveded.voc.windows",
               "<data><category><id>compat_operators</id><parameter><id>legacy</id></parameter></category></data>");
    const LogCapture log;
    startLoggedIn();
    const auto bystander = add("bystander");
    bystander->command("<subscribe><name>news</name></subscribe>", "<security_token>user:ann</security_token>");
    askOn("master");
    const auto request = next();

    // Even those that have asked: the director for its subscriptions, the module for an operator of its own.
    for (const char* asker : {"director", "legacy"}) {
        // Gives the link open requests from the director and from "legacy", so that having asked
        // something does not open the way for commands from there.
        auto question = makeRequest(asker, {});
        question->root().setString("master", "dst/host");
        director->handleIncoming(question.release(), nullptr);
    }

    // Carries the agent's own token, so a restart that slipped through would be obeyed. Five names
    // in six kinds of routing make 30 attempts, all with an id that no request had.
    const std::string restart =
        element("security_token", QKLToken::getAgentToken().text()) + "<data><system><restart/></system></data>";
    for (const std::string name : {"director", "bystander", "news", "sessionm", "legacy"}) {
        const std::string target = element("target", name);
        for (const auto& routing :
             {std::string(), target, element("dst", target), element("kept_targets", target),
              element("origin", PEER) + element("dst", target), target + element("dst", element("host", CHILD))})
            send(routing + restart, "id='1' flags='2'");
    }

    // An answer to a real request still arrives, which shows that the director has not restarted
    // and that the link is up.
    answer(*request);
    EXPECT_EQ(awaitCodes(), Codes{0});
    EXPECT_THAT(bystander->received, IsEmpty());
    EXPECT_THAT(sessionm->received, IsEmpty());
    EXPECT_FALSE(hasLink(CHILD));
    EXPECT_FALSE(log.contains("compat module"));
}

TEST_F(Links, TheInstanceThatOpenedAConnectionGetsItsMessagesAndHearsOfItsEnd)
{
    start(Master);
    const auto connection =
        connect(wayToPeer() + "<name>ann</name><password>own</password>", "<src><index>4</index></src>");
    acceptLogin();
    // The far side addresses "news", but the message goes to the instance that opened the
    // connection, with the original target kept in dst. Its origin becomes the connection's id, so
    // the client can tell its connections apart.
    send("<origin>sample</origin><target>news</target><data/>");
    peer->pipe->forceClose();

    await([&] { return client->received.size() == 2; });
    for (const auto& message : client->received) {
        EXPECT_EQ(message->origin(), connection);
        EXPECT_EQ(valueAt(*message, "/dst/index"), "4");
    }
    EXPECT_EQ(valueAt(*client->received[0], "/dst/target"), "news");
    EXPECT_TRUE(client->received[1]->root().contains("data/system/broadcast/disconnected"));
}

TEST_F(Links, AConnectionIdThatIsInUseIsSkipped)
{
    start(Master);
    const std::string information = wayToPeer() + "<password>own</password>";
    // An id is the address followed by a running number. If the first connection gets N, the probe
    // takes N + 1 and the next connection must become N + 2.
    const int number = std::stoi(connect(information).substr(socket.size()));
    add(socket + std::to_string(number + 1));
    EXPECT_EQ(connect(information), socket + std::to_string(number + 2));
}

TEST_F(Links, AConnectionThatCannotStartKeepsNoOwner)
{
    const LogCapture log;
    start(Master);
    const int number = std::stoi(connect(wayToPeer() + "<password>own</password>").substr(socket.size()));
    const auto refused = client->command(element("connect", element("connection_info", wayToPeer())));
    EXPECT_EQ(codes(refused), Codes{ErrorCode::CannotConnect}) << "a master logs in to its slaves alone";

    // Else every connect that fails would leave an entry behind for as long as the agent runs.
    const std::string id = socket + std::to_string(number + 1);
    EXPECT_EQ(codes(client->command(element("close", element("id", id)))), Codes{ErrorCode::UnknownHost});
    EXPECT_FALSE(log.contains("QKLAccessersMap and ConnectionsTokenMap is different for id " + id));
}

TEST_F(Links, TheSenderOfAOneWayMessageLearnsThatItsRecipientIsGone)
{
    start(Master);
    // The notice comes from the missing recipient's name, repeats the message's id 7 and goes back
    // to instance 4 of the sender.
    client->tell("<target>gone</target><src><index>4</index></src>");
    const auto notices = client->take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->origin(), "gone");
    EXPECT_EQ(notices[0]->id(), "7");
    EXPECT_EQ(valueAt(*notices[0], "/dst/index"), "4");

    client->tell("<target>sessionm</target><target>log_subscription</target>");
    EXPECT_THAT(client->received, IsEmpty()) << "its recipient is there";
    // Neither end is known here. The call just has to return.
    director->broadcastDisconnect(nullptr, "gone", {}, "gone as well", {}, {});
}

TEST_F(Links, ANewConfigurationIsAnnouncedToThoseWhoMayReadIt)
{
    start(Master);
    const std::string subscribe = "<subscribe><name>configuration_subscription</name></subscribe>";
    EXPECT_EQ(codes(client->command(subscribe, "<security_token>user:ann</security_token>")),
              Codes{ErrorCode::Unauthorized});
    // The refused attempt leaves no subscription, so a single copy of the new configuration
    // arrives after this one is accepted.
    EXPECT_EQ(codes(client->command(subscribe, "<security_token>user:ann right:6</security_token>")), Codes{0});

    director->reconfigure();
    ASSERT_EQ(client->received.size(), 1u);
    EXPECT_EQ(client->received[0]->id(), "0");
    EXPECT_EQ(valueAt(*client->received[0], "/data/system/configuration/eid"), OWN);
}

TEST_F(Links, LosingTheUpstreamDirectorEndsTheLoop)
{
    start(Master);
    const auto upstream = makeRef<Probe>(director, "upstream");
    director->initAccesser(upstream);
    const LogCapture log(LogLevel::Warning);
    // The upstream accesser is not an ordinary client: losing it ends the director's loop, so
    // loop() does not block.
    director->disconnect(upstream);
    EXPECT_TRUE(log.contains("[director] Lost connection to Operation Director - exiting."));
    loop->loop();  // it returns at once
}

}  // namespace
}  // namespace QKL::Test
