// The accessers with one channel, the same-thread transport, and an operator as the work of a process.
#include "AccesserFixture.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLControl/accessers/QKLFakedTransport.h"
#include "QKLControl/accessers/QKLStartOperator.h"
#include "support/LogCapture.h"

#include <sys/resource.h>

#include <future>

namespace QKL::Test {
namespace {

using enum RequestEvent;

class SingleAccesser : public AccesserFixture {
protected:
    void start(const std::string& settings = "") { AccesserFixture::start<0>(settings); }
    void loseInstance()
    {
        send("fatal", "<later/><throw/>");
        awaitEvent("fatal", Lost);
    }
};

TEST_F(SingleAccesser, ALostInstanceIsReplacedAndGetsWhatWaited)
{
    start();
    send("open", "<later/>");
    loseInstance();
    awaitEvent("open", Lost);

    send("waiting");
    EXPECT_EQ(state("queue_size"), 1);
    loop.advance(3s);
    EXPECT_EQ(state("queue_size"), 0);
    EXPECT_EQ(answer("waiting"), "2");
}

TEST_F(SingleAccesser, EverybodyIsToldOfALostInstance)
{
    start();
    loseInstance();
    EXPECT_EQ(owner->broadcasts, Texts{"worker/"}) << "whatever it has opened elsewhere is closed";
}

TEST_F(SingleAccesser, EndsAtOnceWhileItWaitsToReconnect)
{
    start();
    loseInstance();
    accesser->terminate(nullptr, nullptr);
    EXPECT_EQ(owner->ends, 1);
    loop.advance(10s);
    EXPECT_TRUE(waitForOperatorThreads(30s));
    EXPECT_EQ(stage->made, 1);
}

TEST_F(SingleAccesser, AnOwnerMayEndItOnHearingOfTheLoss)
{
    start();
    owner->onEvent = [&](const QKLMessage&, RequestEvent) { accesser->terminate(nullptr, nullptr); };
    loseInstance();
    loop.advance(10s);
    EXPECT_TRUE(waitForOperatorThreads(30s));
    EXPECT_EQ(stage->made, 1);
}

TEST_F(SingleAccesser, TheInstanceHearsOfCancelsDisconnectsAndConfigurations)
{
    start();
    send("twice", "<later/>");
    send("twice", "<later/>");
    ASSERT_TRUE(loop.runUntil([&] { return stage->notes().size() == 2; }));
    const auto cancelMessage = makeRequest("client", "");
    addSystemCommand(*cancelMessage, Tag::Cancel).append(Tag::MessageID, "twice");
    EXPECT_EQ(accesser->cancel("twice", "client", cancelMessage.get(), false), 0);

    const auto notice = fromXml("<packet><origin>ann</origin><data><system><broadcast><disconnected/></broadcast>"
                                "</system></data></packet>");
    EXPECT_TRUE(accesser->handleDisconnected(*notice));

    configure("<queue_limit>5</queue_limit>", "second");
    EXPECT_EQ(accesser->reconfigure(), 0);
    EXPECT_EQ(accesser->getQueueLimit(), 5);

    send("after");
    EXPECT_EQ(answer("after", "mark"), "second");
    EXPECT_EQ(stage->notes(), (Texts{"twice", "twice", "cancel twice", "gone ann", "after"}));
    // The canceller has its answer from the owner.
    EXPECT_EQ(std::ranges::count(owner->received, cancelMessage->id(), &QKLMessage::id), 0);
}

TEST_F(SingleAccesser, AStuckInstanceIsGivenOneCancelForARequestHoweverOftenItIsAsked)
{
    start();
    occupy("r");
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(cancel("r"), 0);
    loop.settle();

    stage->release("r");
    answer("r");
    send("after");
    answer("after");
    EXPECT_EQ(stage->notes(), (Texts{"r", "cancel r", "after"}));
}

TEST_F(SingleAccesser, ACancelThatWantsNoReplyReachesTheInstanceAndLeavesTheNextOneFree)
{
    start();
    send("r", "<later/>");
    awaitNote("r");
    // The instance answers in order, so the answer to each cancel has come back before that to the request after it.
    for (const std::string next : {"between", "after"}) {
        const auto cancelMessage = makeRequest("client", "");
        if (next == "between")
            cancelMessage->setType(0);
        addSystemCommand(*cancelMessage, Tag::Cancel).append(Tag::MessageID, "r");
        EXPECT_EQ(accesser->cancel("r", "client", cancelMessage.get(), false), 0);
        send(next);
        answer(next);
    }
    EXPECT_EQ(stage->notes(), (Texts{"r", "cancel r", "between", "cancel r", "after"}));
    EXPECT_TRUE(owner->received.empty()) << "the instance's answers to the cancels go no further";
}

TEST_F(SingleAccesser, AnEventDoesNotCloseTheRecordOfARequest)
{
    start();
    send("r", posting("<packet id='r' flags='32'><target>client</target></packet>") + "<later/>");
    awaitMessage("r");
    loseInstance();
    awaitEvent("r", Lost);
}

TEST_F(SingleAccesser, AnAnswerEndsTheRecordOnlyOfTheRequestThatCameItsWay)
{
    // The clients of another agent all have the link as their origin here, and may use equal ids.
    const auto by = [](const std::string& client, QKLMessageHolder message) {
        message->root().childOrAppend(Tag::Src).append(Tag::Target, client);
        return message;
    };
    start();
    accesser->send(by("ann", request("x", "<later/>")).release());
    awaitNote("x");
    accesser->send(by("bob", request("x")).release());
    EXPECT_EQ(valueAt(*awaitMessage("x"), "/dst/target"), "bob");

    const auto cancelMessage = by("ann", makeRequest("client", ""));
    addSystemCommand(*cancelMessage, Tag::Cancel).append(Tag::MessageID, "x");
    EXPECT_EQ(accesser->cancel("x", "client", cancelMessage.get(), false), 0) << "ann's request still runs";
    loseInstance();
    awaitEvent("x", Lost);
}

TEST_F(SingleAccesser, ARequestTooLargeForThePipeCostsNobodyElseTheirs)
{
    start();
    send("open", "<later/>");
    auto huge = request("huge");
    huge->root().append("ballast", std::string(MAX_PACKET_SIZE, 'x'));
    accesser->send(huge.release());
    send("next");

    EXPECT_EQ(answer("next"), "1");
    EXPECT_THAT(owner->events, testing::Contains(Owner::Event("huge", LimitExceeded)));
    EXPECT_EQ(state("processing_message_size"), 1);
}

TEST_F(SingleAccesser, RunningOutOfDescriptorsLosesOnlyTheInstance)
{
    rlimit usual{};
    getrlimit(RLIMIT_NOFILE, &usual);
    const int lowestFree = QKLHandle(dup(STDIN_FILENO)).getHandle();
    const auto factory = makeRef<QKLOperatorFactory<Worker>>("worker");
    accesser = factory->newAccesser(owner);

    // Each further descriptor lets the start fail at a later point, until it succeeds.
    for (int spare = 0; owner->received.empty(); ++spare) {
        ASSERT_LT(spare, 50);
        const rlimit tight{static_cast<rlim_t>(lowestFree + spare), usual.rlim_max};
        setrlimit(RLIMIT_NOFILE, &tight);
        owner->events.clear();
        send("r");
        EXPECT_TRUE(loop.runUntil([&] { return !owner->events.empty() || !owner->received.empty(); }));
        setrlimit(RLIMIT_NOFILE, &usual);
        cancel("r");
        ASSERT_TRUE(!owner->received.empty() || waitForOperatorThreads(30s));
    }
}

class SameThreadInstance : public AccesserFixture {
protected:
    template <class Accesser, class... Args>
    bool start(Args... arguments)
    {
        accesser =
            makeRef<Accesser>(owner, Ref<QKLOpFactory>(makeRef<QKLOperatorFactory<Worker>>("worker")), arguments...);
        accesser->setUseFakedTransport(true);
        return accesser->init();
    }
};

TEST_F(SameThreadInstance, TheLimitRefusesOnlyRequestsAndNothingArrivesOnTheSendersStack)
{
    ASSERT_TRUE(start<QKLAccesserOncePrototype>(false));
    Texts expected;
    for (std::size_t n = 0; n < QKLFakedTransport::QUEUE_LIMIT; ++n)
        EXPECT_TRUE(send(expected.emplace_back(std::to_string(n))));
    EXPECT_FALSE(send("refused"));
    EXPECT_TRUE(accesser->send(fromXml("<packet><origin>ann</origin><data><system><broadcast><disconnected/>"
                                       "</broadcast></system></data></packet>")
                                   .release()));
    expected.push_back("gone ann");
    EXPECT_EQ(stage->notes(), Texts{});

    loop.settle();
    EXPECT_EQ(stage->notes(), expected);
    EXPECT_EQ(owner->received.size(), QKLFakedTransport::QUEUE_LIMIT);
    EXPECT_EQ(owner->events, Events{});
}

TEST_F(SameThreadInstance, WhatWaitsBehindAFullTransportFollowsWithoutAnyAnswer)
{
    ASSERT_TRUE(start<QKLAccesserSinglePrototype>());
    for (int n = 0; n < 90; ++n)
        EXPECT_TRUE(send(std::to_string(n), "<later/>"));
    EXPECT_EQ(state("queue_size"), 26);
    loop.settle();
    EXPECT_EQ(stage->notes().size(), 90u);
}

TEST_F(SameThreadInstance, ClosingEndsBothSidesAndLeavesTheLoopRunning)
{
    ASSERT_TRUE(start<QKLAccesserOncePrototype>(false));
    send("undelivered");
    accesser->terminate(nullptr, nullptr);
    EXPECT_FALSE(send("refused"));
    EXPECT_EQ(owner->ends, 0);
    loop.settle();
    EXPECT_EQ(owner->ends, 1);
    EXPECT_EQ(stage->alive, 0);
    EXPECT_EQ(stage->notes(), Texts{});

    bool ran = false;
    loop->invoke([&] {
        ran = true;
        loop->stopLoop();
    });
    loop->loop();
    EXPECT_TRUE(ran);
}

TEST_F(SameThreadInstance, TheLibraryOutlastsTheInstanceAndBothItsAccessers)
{
    int aliveAtUnload = -1;
    accesser = makeRef<QKLAccesserOncePrototype>(owner, makeRef<QKLOperatorFactory<Worker>>("worker"), false);
    accesser->setUseFakedTransport(true);
    accesser->setLibraryGuard({new QKLLibrary("none.dll"), [&](QKLLibrary* library) {
                                   aliveAtUnload = stage->alive;
                                   delete library;
                               }});
    ASSERT_TRUE(accesser->init());
    send("r");
    answer("r");

    accesser->terminate(nullptr, nullptr);
    accesser = nullptr;
    ASSERT_TRUE(loop.runUntil([&] { return aliveAtUnload != -1; }));
    EXPECT_EQ(aliveAtUnload, 0);
    EXPECT_EQ(owner->ends, 1);
}

TEST_F(SameThreadInstance, WhatWaitsForAnInstanceThatCannotStartIsLostAndTheNextRequestTriesAgain)
{
    stage->brokenFactory = true;
    EXPECT_FALSE(start<QKLAccesserSinglePrototype>());
    errno = EMFILE;  // left by some earlier call, and no reason to wait
    EXPECT_TRUE(send("refused"));
    EXPECT_EQ(owner->events, (Events{{"refused", Queued}, {"refused", Lost}}));
    EXPECT_EQ(state("queue_size"), 0);

    stage->brokenFactory = false;
    send("next");
    EXPECT_EQ(answer("next"), "3");
}

TEST_F(SameThreadInstance, AFactoryThatThrowsFailsTheStart)
{
    stage->brokenFactory = true;
    EXPECT_FALSE(start<QKLAccesserOncePrototype>(false));
    EXPECT_FALSE(send("r"));
}

TEST(TransportTrace, NamesTheKindOfEachMessage)
{
    const struct {
        const char *body, *kind;
    } cases[] = {
        {"<to><echo/></to>", "echo"},
        {"<to><error><code>404</code></error></to>", "error:404"},
        {"<error><code>2</code></error>", "error:2"},
        {"<system><broadcast><disconnected/></broadcast></system>", "disconnected"},
        {"<system><broadcast/></system>", "broadcast"},
        {"<system><subscribe><name>news</name></subscribe></system>", "subscribe:news"},
        {"<system><ping/></system>", "system"},
        {"<to/>", ""},
    };
    for (const auto& c : cases) {
        const LogCapture log(LogLevel::Trace);
        logMessage(*fromXml(formatText(
                       "<packet id='7'><origin>from</origin><target>to</target><data>%s</data></packet>", c.body)),
                   "op", "send");
        EXPECT_EQ(log.text(), formatText("send opid 'op' id '7' from from to to: %s\n", c.kind));
    }
}

using StandAloneOperator = AccesserFixture;

TEST_F(StandAloneOperator, ServesItsPipeUntilThatCloses)
{
    const auto factory = makeRef<QKLOperatorFactory<Worker, std::string>>("worker", "urn:worker");
    const auto namesake = makeRef<QKLOperatorFactory<Worker, std::string>>("worker", "urn:namesake");  // never run
    QKLHandlePtr ownEnd;
    QKLHandlePtr farEnd;
    ASSERT_EQ(QKLIOPipePrototype::createPipes(ownEnd, farEnd), 0);
    EXPECT_EQ(startOperator("Worker", farEnd, farEnd, nullptr), -1);
    stage->brokenFactory = true;
    EXPECT_EQ(startOperator("worker", farEnd, farEnd, nullptr), -1);
    stage->brokenFactory = false;

    configure("", "given");
    auto result = std::async(std::launch::async,
                             [&] { return startOperator("worker", farEnd, farEnd, owner->getConfigurationMessage()); });
    accesser = makeRef<QKLAccesserOncePrototype>(ownEnd, ownEnd, owner, Write::Direct);
    send("r");
    const QKLMessageHolder reply(accesser->receive());
    EXPECT_EQ(valueAt(*reply, "/data/worker/mark"), "given");
    EXPECT_EQ(reply->root().child("data/worker/mark")->namespaceName(), "urn:worker");

    accesser->terminate(nullptr, nullptr);
    EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace QKL::Test
