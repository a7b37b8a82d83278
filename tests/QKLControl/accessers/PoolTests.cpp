#include "AccesserFixture.h"
#include "QKLControl/director/QKLPlugin.h"
#include "support/LogCapture.h"

#include <boost/smart_ptr/make_shared.hpp>

namespace QKL::Test {
namespace {

using enum RequestEvent;

class PoolAccesser : public AccesserFixture {
protected:
    void start(const std::string& settings = "") { AccesserFixture::start<1>(settings); }
};

const std::string ONE_INSTANCE = "<normal_limit>1</normal_limit>";

TEST_F(PoolAccesser, RequestsLeaveByPriorityAndEqualsInTheirOrder)
{
    start(ONE_INSTANCE);
    occupy("first");
    send("late", "", "priority='500'");
    send("a");
    send("early", "", "priority='-500'");
    send("b");
    stage->release("first");

    EXPECT_EQ(answer("late"), "1");
    EXPECT_EQ(stage->notes(), (Texts{"first", "early", "a", "b", "late"}));
    EXPECT_EQ(owner->events, (Events{{"late", Queued},
                                     {"a", Queued},
                                     {"early", Queued},
                                     {"b", Queued},
                                     {"early", Dispatched},
                                     {"a", Dispatched},
                                     {"b", Dispatched},
                                     {"late", Dispatched}}));
}

TEST_F(PoolAccesser, ARequestThatFindsTheInstancesInUseIsLoggedAsWaiting)
{
    start(ONE_INSTANCE);
    occupy("first");
    const LogCapture log(LogLevel::Warning);
    send("waiting");
    EXPECT_TRUE(log.contains(": Transports exceeded: 1 of 1")) << log.text();

    stage->release("first");
    EXPECT_EQ(answer("waiting"), "1");
}

TEST_F(PoolAccesser, ARequestLeftWaitingByTheDispatchOfAnotherIsLoggedAsWaiting)
{
    start(ONE_INSTANCE + "<urgent_limit>1</urgent_limit>");
    occupy("first");
    send("urgent", "<hold/>", "priority='-2000'");
    send("normal");  // behind the urgent one, which waits for the urgent limit and not for the normal one
    EXPECT_EQ(state("queue_size"), 2);

    const LogCapture log(LogLevel::Warning);
    stage->release("first");
    awaitNote("urgent");
    EXPECT_TRUE(log.contains(": Transports exceeded: 1 of 1")) << log.text();

    stage->release("urgent");
    EXPECT_EQ(answer("normal"), "1");
}

TEST_F(PoolAccesser, AFullQueueDropsItsLeastUrgentRequest)
{
    start(ONE_INSTANCE + "<queue_limit>2</queue_limit>");
    occupy("running");
    EXPECT_TRUE(send("a"));
    EXPECT_TRUE(send("b"));
    EXPECT_TRUE(send("refused"));  // its report is its answer: nobody else need tell the requester
    EXPECT_TRUE(send("pushy", "", "priority='-1'"));

    EXPECT_EQ(owner->events,
              (Events{{"a", Queued}, {"b", Queued}, {"refused", Dropped}, {"b", Dropped}, {"pushy", Queued}}));
    EXPECT_EQ(state("queue_size"), 2);
}

TEST_F(PoolAccesser, QueueLimitZeroNeverQueuesAndANegativeOneNeverDrops)
{
    start(ONE_INSTANCE + "<queue_limit>0</queue_limit>");
    occupy("running");
    EXPECT_TRUE(send("refused"));
    EXPECT_EQ(owner->events, (Events{{"refused", Dropped}}));
    EXPECT_FALSE(accesser->send(fromXml("<packet flags='2'><origin>client</origin></packet>").release()))
        << "without an id, nobody could be told";

    accesser->setQueueLimit(-1);
    for (int n = 0; n < 100; ++n)
        EXPECT_TRUE(send(std::to_string(n)));

    accesser->setQueueLimit(0);
    EXPECT_TRUE(send("urgent but refused", "", "priority='-1'"));
    EXPECT_EQ(state("queue_size"), 100);
}

TEST_F(PoolAccesser, GrowsWithinTheLimitOfEachClassAndShrinksAfterUse)
{
    start("<normal_limit>2</normal_limit><heavy_limit>1</heavy_limit><urgent_limit>4</urgent_limit>");
    occupy("heavy", "priority='2000'");
    send("heavy waits", "", "priority='2000'");
    occupy("normal 1", "priority='1999'");
    occupy("normal 2", "priority='-1999'");
    send("normal waits");
    occupy("urgent", "priority='-2000'");
    send("urgent waits", "", "priority='-9999'");
    occupy("system", "priority='-10000'");

    EXPECT_EQ(state("pool_busy"), 5);
    EXPECT_EQ(state("pool_heavy"), 1);
    EXPECT_EQ(state("queue_size"), 3);
    EXPECT_EQ(state("processing_transport_size"), 5);

    stage->release("*");
    ASSERT_TRUE(loop.runUntil([&] { return owner->received.size() == 8 && state("pool_busy") == 0; }));
    EXPECT_LE(state("pool_total"), 2);
    EXPECT_EQ(state("pool_heavy"), 0);
    EXPECT_TRUE(loop.runUntil([&] { return stage->alive == state("pool_free"); }));
}

TEST_F(PoolAccesser, ReusesTheInstanceThatFinishedLast)
{
    start();
    occupy("a");
    occupy("b");
    occupy("c");
    for (const char* id : {"a", "c", "b"}) {
        stage->release(id);
        answer(id);
    }
    send("next");
    EXPECT_EQ(answer("next"), "2");
}

TEST_F(PoolAccesser, OwnTimeoutDecidesThePriorityClass)
{
    constexpr int UNLIMITED = 2147483647;
    const struct {
        int priority, timeout, expected, limit;
    } cases[] = {{0, 600, 4000, UNLIMITED}, {0, 300, 4000, UNLIMITED}, {0, 30, -4000, 30},   {7, 100, 7, 300},
                 {-6000, 100, 0, 300},      {0, -1, 4000, UNLIMITED},  {-6000, 0, -6000, 30}};
    start();
    for (const auto& c : cases) {
        send("r", "", formatText("priority='%d' timeout='%d'", c.priority, c.timeout));
        const auto reply = awaitMessage("r");
        EXPECT_EQ(valueAt(*reply, "/data/worker/priority"), std::to_string(c.expected)) << "timeout " << c.timeout;
        EXPECT_EQ(valueAt(*reply, "/data/worker/limit"), std::to_string(c.limit)) << "timeout " << c.timeout;
    }
}

TEST_F(PoolAccesser, ACommandThatAsksForLongMovesToTheHeavyClassAndRunsOnce)
{
    start();
    send("long", "<ask>1200</ask><hold/>");
    awaitNote("long");
    EXPECT_EQ(state("pool_heavy"), 1);
    EXPECT_EQ(state("processing_message_size"), 1);

    loop.advance(1100s);
    stage->release("long");
    EXPECT_EQ(answer("long", "priority"), "4000");
    EXPECT_EQ(stage->notes(), Texts{"long"});
    EXPECT_EQ(owner->events, Events{});
}

TEST_F(PoolAccesser, ATimeoutKillsTheInstanceAndLowersTheLimitsUntilWorkSucceedsAgain)
{
    start("<normal_limit>2</normal_limit>");
    occupy("stuck");
    loop.advance(250s);
    EXPECT_EQ(owner->events, Events{});
    loop.advance(50s);
    awaitEvent("stuck", TimedOut);
    EXPECT_EQ(state("pool_total"), 0);
    EXPECT_EQ(state("normal_dyn_limit"), 1);
    EXPECT_EQ(state("heavy_dyn_limit"), 3);
    EXPECT_EQ(state("urgent_dyn_limit"), 20);

    send("fine");
    answer("fine");
    EXPECT_DOUBLE_EQ(state("normal_dyn_limit"), 1 + (1 + 1.0 / 20) / 4);
    EXPECT_DOUBLE_EQ(state("heavy_dyn_limit"), 3 + 3 / state("normal_dyn_limit") / 4);
    for (int n = 0; n < 10; ++n) {
        send("fine");
        answer("fine");
    }
    EXPECT_EQ(static_cast<int>(state("normal_dyn_limit")), 2);
}

TEST(PoolLimits, GrowBySharesOfTheDivisorAndNeverShrinkBelowOne)
{
    struct Dynamic {
        double normal, urgent, heavy;
    };
    const auto limitsAfter = [](const std::string& settings, std::optional<PriorityClass> finished) {
        QKLPoolLimits limits(4, 4, 4);
        limits.read(fromXml("<packet>" + settings + "</packet>")->root());
        for (int timeouts = 0; timeouts < 5; ++timeouts)
            limits.scheduleTimeout(PriorityClass::Urgent);
        if (finished)
            limits.scheduleFinish(*finished, 1);

        const QKLMessageHolder state = makePacket();
        QKLMessageIterator at = state->root();
        limits.describe(at);
        const auto read = [&](const char* name) { return std::stod(valueAt(*state, std::string("/") + name)); };
        return Dynamic{read("normal_dyn_limit"), read("urgent_dyn_limit"), read("heavy_dyn_limit")};
    };
    const struct {
        std::optional<PriorityClass> finished;
        std::string settings;
        Dynamic expected;
    } cases[] = {
        {std::nullopt, "", {1, 1, 1}},
        {PriorityClass::Heavy, "", {1.25, 1.25, 1.25}},
        {PriorityClass::Normal, "", {1.45, 1.25, 1 + 1 / 1.45 / 4}},
        {PriorityClass::Urgent, "", {1, 1.25, 1.2}},
        {PriorityClass::System, "", {1, 1, 1}},
        {PriorityClass::Normal, "<growth_divisor>0</growth_divisor>", {1, 1, 1}},
        {PriorityClass::Normal, "<growth_divisor>1</growth_divisor>", {2.5, 2, 1.4}},
    };
    for (const auto& c : cases) {
        const Dynamic limits = limitsAfter(c.settings, c.finished);
        const std::string label = c.settings + " after " + testing::PrintToString(c.finished);
        EXPECT_DOUBLE_EQ(limits.normal, c.expected.normal) << label;
        EXPECT_DOUBLE_EQ(limits.urgent, c.expected.urgent) << label;
        EXPECT_DOUBLE_EQ(limits.heavy, c.expected.heavy) << label;
    }
}

TEST_F(PoolAccesser, AnAnnouncedTimeoutIsCappedByTheClassAndGoesNoFurther)
{
    const struct {
        int priority, announced;
        std::chrono::seconds granted;
    } cases[] = {{0, 100, 100s},      {0, 9999, 400s},    {0, 0, 400s},
                 {-2000, 9999, 200s}, {2000, 9999, 800s}, {-10000, 9999, 9999s}};
    start(
        "<timeout>50</timeout><normal_timeout_cap>400</normal_timeout_cap><urgent_timeout_cap>200</urgent_timeout_cap>"
        "<heavy_timeout_cap>800</heavy_timeout_cap>");
    for (const auto& c : cases) {
        const std::string id = formatText("%d/%d", c.priority, c.announced);
        const LogCapture log;
        send(id, posting(formatText("<packet id='%s' flags='9' timeout='%d'/>", id, c.announced)) + "<hold/>",
             formatText("priority='%d'", c.priority));
        ASSERT_TRUE(loop.runUntil([&] { return log.contains("Timeout for message id: " + id); }));

        loop.advance(c.granted - 40s);
        EXPECT_EQ(state("pool_busy"), 1) << id;
        loop.advance(40s);
        awaitEvent(id, TimedOut);
    }
    EXPECT_TRUE(owner->received.empty());
}

TEST_F(PoolAccesser, NeitherAnIdleInstanceNorATimeoutOfZeroEverExpires)
{
    start();
    send("done");
    answer("done");
    loop.advance(1000h);
    EXPECT_EQ(state("pool_free"), 1);

    configure("<timeout>0</timeout>");
    accesser->reconfigure();
    occupy("endless");
    loop.advance(1000h);
    stage->release("endless");
    answer("endless");
    EXPECT_EQ(owner->events, Events{});
}

TEST_F(PoolAccesser, AnInstanceThatServedALongerRequestHasOnlyTheTimeOfTheNext)
{
    start();
    send("long");
    answer("long");
    occupy("short", "timeout='10'");
    loop.advance(9s);
    EXPECT_EQ(owner->events, Events{});
    loop.advance(2s);
    awaitEvent("short", TimedOut);
}

TEST_F(PoolAccesser, ACancelKillsTheInstanceOrTakesTheRequestOutOfTheQueue)
{
    start(ONE_INSTANCE);
    occupy("running");
    send("waiting");
    send("next");
    owner->events.clear();

    EXPECT_EQ(cancel("waiting", "stranger"), -1);
    EXPECT_EQ(cancel("waiting"), 0);
    EXPECT_EQ(cancel("waiting"), -1);
    EXPECT_EQ(cancel("running", "stranger"), -1);
    EXPECT_EQ(cancel("running", "stranger", true), 0);
    EXPECT_EQ(cancel("running"), 0);

    EXPECT_EQ(answer("next"), "2");
    EXPECT_EQ(owner->events, (Events{{"waiting", Cancelled}, {"running", Cancelled}, {"next", Dispatched}}));
}

TEST_F(PoolAccesser, ACancelledRequestAtTheFrontLetsTheNextOneRunWhenItsClassHasRoom)
{
    start(ONE_INSTANCE);
    occupy("running");
    send("normal");
    send("heavy", "", "priority='2000'");  // held up by the normal one, though heavy requests have room

    EXPECT_EQ(cancel("normal"), 0);
    EXPECT_EQ(answer("heavy"), "2");
}

TEST_F(PoolAccesser, WhateverEndsAnInstanceLosesOnlyItsRequest)
{
    start(ONE_INSTANCE);
    send("throws", "<later/><throw/>");
    send("stops", "<later/><stop/>");
    awaitEvent("throws", Lost);
    awaitEvent("stops", Lost);

    stage->brokenFactory = true;
    send("unborn");
    awaitEvent("unborn", Lost);

    stage->brokenFactory = false;
    send("fine");
    EXPECT_EQ(answer("fine"), "4");
}

TEST_F(PoolAccesser, ARequestForWhichNoInstanceCanStartIsLostAtOnce)
{
    start();
    accesser->setUseFakedTransport(true);
    stage->brokenFactory = true;
    errno = EAGAIN;  // left by some earlier call, and no reason to wait
    EXPECT_TRUE(send("refused"));
    EXPECT_EQ(owner->events, (Events{{"refused", Lost}}));
    EXPECT_EQ(state("queue_size"), 0);
    EXPECT_EQ(state("pool_total"), 0);
    EXPECT_EQ(stage->made, 1);

    stage->brokenFactory = false;
    send("next");
    answer("next");
    EXPECT_EQ(stage->notes(), (Texts{"next"}));
}

TEST_F(PoolAccesser, OnlyTheAnswerToItsRequestFreesAnInstance)
{
    start();
    send("r", posting("<packet id='r' flags='32'><target>client</target></packet>") +
                  posting("<packet id='other'><target>client</target></packet>") +
                  posting("<packet id='r'><target>stranger</target></packet>") + "<hold/>");
    ASSERT_TRUE(loop.runUntil([&] { return owner->received.size() == 3; }));
    EXPECT_EQ(state("pool_busy"), 1);
    EXPECT_EQ(state("processing_message_size"), 1);

    owner->received.clear();
    stage->release("r");
    answer("r");
    EXPECT_EQ(state("pool_free"), 1);

    send("", posting("<packet id='anything'/>") + "<later/>");
    awaitMessage("anything");
    EXPECT_EQ(state("pool_free"), 1);
}

TEST_F(PoolAccesser, NothingIsForgottenForAnInstanceWithoutRecords)
{
    start();
    occupy("remembered");
    const LogCapture log;
    send("", posting("<packet id='unremembered'/>") + "<later/>");
    awaitMessage("unremembered");
    EXPECT_FALSE(log.contains("unremembered, for transport")) << log.text();
    EXPECT_EQ(state("processing_message_size"), 1);
}

TEST_F(PoolAccesser, TheAnswerToItsRequestForgetsAllElseThatTheInstanceWasAsked)
{
    start();
    send("r", posting("<packet id='sub' flags='3'/>") + "<receive/>");
    awaitMessage("sub");
    accesser->send(fromXml("<packet id='asked' flags='2'><dst><index>1</index></dst></packet>").release());
    EXPECT_EQ(state("processing_message_size"), 2);

    answer("r");
    EXPECT_EQ(stage->notes().back(), "received asked");
    EXPECT_EQ(state("processing_message_size"), 0);
}

TEST_F(PoolAccesser, AnInstanceThatBlocksHasWrittenAllItPostedInOrder)
{
    start();
    send("r", posting("<packet id='queued' flags='1'/>", "<write>0</write>") +
                  posting("<packet id='direct' flags='1'/>") + "<hold/>");
    ASSERT_TRUE(loop.runUntil([&] { return owner->received.size() == 2; }));
    EXPECT_EQ(owner->received[0]->id(), "queued");
    EXPECT_EQ(owner->received[1]->id(), "direct");
}

TEST_F(PoolAccesser, RepliesToSubRequestsFindTheInstanceThatAsked)
{
    const auto reply = [&](const std::string& id, const std::string& index) {
        accesser->send(fromXml("<packet id='" + id + "'><dst><index>" + index + "</index></dst></packet>").release());
    };
    start();
    occupy("without index");
    send("a", posting("<packet id='sub a' flags='3'/>") + "<receive/>");
    EXPECT_EQ(valueAt(*awaitMessage("sub a"), "/src/index"), "1");
    send("b", posting("<packet id='sub b' flags='3'/>") + "<receive/>");
    EXPECT_EQ(valueAt(*awaitMessage("sub b"), "/src/index"), "2");

    EXPECT_TRUE(accesser->send(fromXml("<packet id='one-way'/>").release()));
    reply("sub b", "2");
    EXPECT_EQ(answer("b"), "3");
    EXPECT_EQ(stage->notes().back(), "received sub b");

    accesser->send(fromXml("<packet id='to an idle one' flags='2'><dst><index>2</index></dst></packet>").release());
    reply("to nobody", "0");
    reply("sub a", "1");
    EXPECT_EQ(answer("a"), "2");
    EXPECT_EQ(owner->events, (Events{{"to an idle one", Lost}, {"to nobody", Lost}}));
}

TEST_F(PoolAccesser, ALostInstanceIsAnnouncedAndItsOpenComplexRequestsAreCancelled)
{
    const auto complex = [](const std::string& id) {
        return posting("<packet id='" + id + "' flags='19'><origin>worker</origin></packet>");
    };
    start();
    send("r", complex("answered") + complex("open") + posting("<packet id='plain' flags='3'/>") + "<hold/>");
    awaitMessage("plain");
    accesser->send(fromXml("<packet id='answered' flags='16'><dst><index>1</index></dst></packet>").release());
    accesser->send(fromXml("<packet id='open' flags='17'><dst><index>1</index></dst></packet>").release());
    EXPECT_EQ(state("remote_processing_message_size"), 1);

    owner->received.clear();
    cancel("r");
    awaitEvent("r", Cancelled);
    EXPECT_EQ(owner->broadcasts, Texts{"worker/1"});
    ASSERT_EQ(owner->received.size(), 1u);
    const QKLMessage& command = *owner->received[0];
    EXPECT_EQ(valueAt(command, "/data/system/cancel/message_id"), "open");
    EXPECT_EQ(valueAt(command, "/data/system/cancel/global"), "");
    EXPECT_EQ(command.origin(), "worker");
    EXPECT_EQ(command.priority(), Priority::System);
}

TEST_F(PoolAccesser, ANewConfigurationReplacesIdleInstancesNowAndBusyOnesLater)
{
    start("<heavy_limit>3</heavy_limit>");
    occupy("busy");
    send("idle");
    answer("idle");

    owner->setConfiguration(
        fromXml("<packet><data><mark>second</mark><owner><configuration><default_pool>"
                "<kill_timeout>7</kill_timeout></default_pool></configuration></owner></data></packet>")
            .get());
    accesser->reconfigure();
    EXPECT_EQ(state("kill_timeout"), 7);
    EXPECT_EQ(state("heavy_limit"), 3);
    EXPECT_EQ(state("pool_total"), 1);

    stage->release("busy");
    EXPECT_EQ(answer("busy", "mark"), "first");
    EXPECT_TRUE(loop.runUntil([&] { return stage->alive == 0 && state("pool_total") == 0; }));
    send("fresh");
    EXPECT_EQ(answer("fresh", "mark"), "second");
}

TEST_F(PoolAccesser, TimingsAreKeptByCommand)
{
    const auto runFor = [&](const std::string& commands, std::chrono::seconds duration) {
        const std::string id = std::to_string(duration.count());
        const std::size_t before = stage->notes().size();
        accesser->send(fromXml("<packet id='" + id + "' flags='2'><origin>client</origin><data><worker>" + commands +
                               "</worker></data></packet>")
                           .release());
        ASSERT_TRUE(loop.runUntil([&] { return stage->notes().size() > before; }));
        QKLClock::advance(duration);
        stage->release(stage->notes()[before]);
        awaitMessage(id);
    };
    start();
    EXPECT_EQ(valueAt(*report(), "/state/timings"), "(missing)");
    accesser->enablePerformanceMonitoring(true);
    runFor("<run><hold/></run>", 40s);
    runFor("<run><hold/></run>", 20s);
    runFor("<run><hold/></run><run/><run/>", 140s);
    runFor("<run><hold/></run><other/>", 60s);

    Texts rows;
    const auto measured = report();
    for (const QKLMessageIterator timing : measured->root().child("state/timings")->children()) {
        const auto tens = [&](Tag tag) { return *timing.intValue(tag) / 10'000 * 10; };
        rows.push_back(formatText("%s: %d in %d, %d to %d", *timing.value(Tag::Operation), *timing.intValue(Tag::Count),
                                  tens(Tag::Total), tens(Tag::Minimum), tens(Tag::Maximum)));
    }
    EXPECT_EQ(rows, (Texts{"run: 5 in 200, 20 to 40", "transactions: 2 in 60, 60 to 60"}));
}

TEST_F(PoolAccesser, TheOwnerMayCallBackFromAnEvent)
{
    start(ONE_INSTANCE + "<queue_limit>2</queue_limit>");
    occupy("running");
    owner->onEvent = [&](const QKLMessage& request, RequestEvent event) {
        if (request.id() == "withdrawn")
            cancel("withdrawn");
        if (request.id() == "a" && event == Dispatched)
            send("follower");
        if (request.id() == "victim" && event == Dropped)
            cancel("pushy");
    };
    send("withdrawn");
    send("a");
    send("victim");
    send("pushy", "", "priority='-1'");
    stage->release("running");

    answer("follower");
    EXPECT_EQ(stage->notes(), (Texts{"running", "a", "follower"}));
    EXPECT_THAT(owner->events, testing::Not(testing::Contains(Owner::Event("pushy", Queued))));
}

TEST_F(PoolAccesser, ARequestThatLeavesWhileItsQueuedEventIsToldStaysWholeForTheOwner)
{
    start(ONE_INSTANCE + "<queue_limit>1</queue_limit>");
    occupy("running");
    owner->onEvent = [&](const QKLMessage& request, RequestEvent event) {
        if (event == Queued && request.id() == "first")
            send("pushy", "", "priority='-1'");  // which drops the first
        else if (event == Queued && request.id() == "pushy")
            cancel("pushy");
    };
    send("first");

    // Each Queued event is recorded last, from the message that the owner was shown.
    EXPECT_EQ(owner->events, (Events{{"first", Dropped}, {"pushy", Cancelled}, {"pushy", Queued}, {"first", Queued}}));
    EXPECT_EQ(state("queue_size"), 0);
}

TEST_F(PoolAccesser, EndsInSilenceAndItsLibraryOutlastsItsThreads)
{
    start(ONE_INSTANCE);
    std::atomic<int> aliveAtUnload = -1;
    accesser->setLibraryGuard(
        {new QKLLibrary("none.dll"), [&](QKLLibrary* library) {
             EXPECT_TRUE(loop->isLoopThread());
             EXPECT_EQ(std::ranges::count(QKLOpFactory::getOperatorsList(), "worker", &QKLOpFactory::getID), 0);
             aliveAtUnload = stage->alive.load();
             delete library;
         }});
    occupy("running");
    send("waiting");
    owner->events.clear();

    accesser->terminate(nullptr, nullptr);
    EXPECT_FALSE(send("too late"));
    ASSERT_TRUE(loop.runUntil([&] { return owner->ends == 1; }));
    EXPECT_EQ(owner->events, Events{});

    accesser = nullptr;
    loop.settle();
    EXPECT_EQ(aliveAtUnload, -1);
    EXPECT_FALSE(waitForOperatorThreads(0ms));
    stage->release("running");
    ASSERT_TRUE(loop.runUntil([&] { return aliveAtUnload != -1; }));
    EXPECT_EQ(aliveAtUnload, 0);
}

// Were an ending thread to drop its own hold, the loop thread could let go of another in between, leaving the thread
// with the last: the library would be unmapped there, and its factories destroyed off the thread that lists them.
TEST_F(PoolAccesser, AnEndingThreadLeavesItsHoldOnTheLibraryToWhoeverWaitsForIt)
{
    start(ONE_INSTANCE);
    auto library = boost::make_shared<QKLLibrary>("none.dll");
    const QKLPlugin plugin(library);
    accesser->setLibraryGuard(library);
    send("last", "<hold/><stop/>");
    awaitNote("last");
    accesser->setLibraryGuard(nullptr);

    // The loop does not run meanwhile, as it would not while it waits for the library.
    stage->release("last");
    ASSERT_TRUE(waitForOperatorThreads(30s));
    EXPECT_EQ(library.use_count(), 3);
    library.reset();
    EXPECT_FALSE(plugin.isInUse());
}

}  // namespace
}  // namespace QKL::Test
