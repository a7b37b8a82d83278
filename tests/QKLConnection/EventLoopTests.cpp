/*
 * Drives an event loop through its timers, wakes from other threads, waits for an answer and
 * teardown. Timer delays are in seconds and pass on a test clock that is moved by hand, while the
 * tests of waiting measure real time around a single pass. A timer's action is also the way to run
 * code inside a pass, where it posts, arms or disarms.
 */
#include "PipeFixture.h"

#include <future>
#include <thread>

namespace QKL::Test {
namespace {

struct Timer : QKLTimeoutHandlerPrototype {
    using QKLTimeoutHandlerPrototype::QKLTimeoutHandlerPrototype;

    void timeoutEvent(std::int64_t cookie, unsigned firings) override
    {
        count = firings;
        action(cookie);
    }

    QKLDelegate<void, std::int64_t> action;
    unsigned count = 0;
};

TEST(EventLoop, FiresTimersByTimeThenByOrderOfArming)
{
    TestLoop loop;
    std::vector<std::int64_t> fired;
    const auto arm = [&](std::int64_t cookie, std::int64_t delay, bool immediate = false) {
        const auto timer = makeRef<Timer>(delay, 0, cookie, immediate);
        timer->action = [&](std::int64_t cookie) { fired.push_back(cookie); };
        loop->addHandler(timer);
        return timer;
    };
    arm(1, 200);
    arm(2, 100);
    const auto rearmed = arm(3, 0);
    // An immediate timer is due in the first pass whatever its delay, here 500 seconds, so 4 comes
    // out ahead of 5, which is armed after it.
    arm(4, 500, true);
    arm(5, -1);
    loop->delHandler(arm(6, 0));
    loop->delHandler(arm(7, 100));
    // 2^32 would become 0 if cut to 32 bits and so fire at once, and the largest delay would
    // overflow if added to the current time. Neither may fire within the day.
    arm(8, std::int64_t{1} << 32);
    arm(9, std::numeric_limits<std::int64_t>::max());
    // Arming a timer again moves it behind those armed since: 3 comes after 5, and fires once, not
    // twice.
    loop->addHandler(rearmed);
    EXPECT_THAT(fired, ElementsAre());

    loop.advance(90s);
    EXPECT_THAT(fired, ElementsAre(4, 5, 3));
    loop.advance(24h);
    EXPECT_THAT(fired, ElementsAre(4, 5, 3, 2, 1));
    EXPECT_TRUE(sleeps(loop));
}

TEST(EventLoop, RepeatsAPeriodicTimerUntilItDisarmsItself)
{
    TestLoop loop;
    const auto timer = makeRef<Timer>(1000, 100);
    timer->action = [&](std::int64_t) {
        // It disarms itself from inside its own firing, so the loop must not put it back for
        // another period afterwards.
        if (timer->count == 3)
            loop->delHandler(timer);
    };
    loop->addHandler(timer);
    loop.advance(900s);
    loop->addHandler(timer);  // the delay starts over

    const struct {
        std::chrono::seconds step;
        unsigned count;
    } steps[] = {{900s, 0}, {100s, 1}, {50s, 1}, {5000s, 2}, {100s, 3}, {5000s, 3}};
    // Counted from the second arming, the steps end at 900, 1000, 1050, 6050, 6150 and 11150
    // seconds. The jump of 5000 covers many periods but gives one firing, and 100 seconds later
    // the next has come.
    for (const auto& [step, count] : steps) {
        loop.advance(step);
        EXPECT_EQ(timer->count, count);
    }
}

TEST(EventLoop, ATimerThatRearmsItselfAtOnceStarvesNoPipe)
{
    TestLoop loop;
    const RawPeer peer(loop);
    const auto restless = makeRef<Timer>();
    // A pass that fired timers until none was due would never get past this one, and the packet
    // below would stay unread.
    restless->action = [&](std::int64_t) { loop->addHandler(restless); };
    loop->addHandler(restless);

    peer.send(bytesOf(packet("through")));
    EXPECT_TRUE(loop.runUntil([&] { return !peer.end.heard->ids.empty(); }));
}

TEST(EventLoop, IsWokenFromOtherThreads)
{
    TestLoop loop;
    loop->stopLoop();
    loop->loop();  // a stop that came first counts, and only once

    std::promise<void> fired;
    const auto timer = makeRef<Timer>(3600);
    timer->action = [&](std::int64_t) { fired.set_value(); };
    loop->addHandler(timer);

    std::thread thread([&] { loop->loop(); });
    for (int round = 0; round < 2000; ++round) {  // races with the loop's falling asleep
        std::promise<bool> ran;
        // The future is taken before the promise moves into the lambda, as a promise that was
        // moved from has none to give.
        auto result = ran.get_future();
        loop->invoke(
            [&, ran = std::make_shared<std::promise<bool>>(std::move(ran))] { ran->set_value(loop->isLoopThread()); });
        ASSERT_TRUE(result.get());
    }
    EXPECT_FALSE(loop->isLoopThread());
    QKLClock::advance(1h);
    fired.get_future().get();
    loop->stopLoop();
    thread.join();
}

/// A loop that has handed a message to another thread stays awake for the answer only for a while, also when that
/// thread is too busy to take the message.
TEST(EventLoop, StaysAwakeForAThreadThatDoesNotTakeItsWorkOnlyForAWhile)
{
    TestLoop loop;
    QKLHandlePtr nearEnd;
    QKLHandlePtr farEnd;
    ASSERT_EQ(QKLIOPipePrototype::createThreadPipes(nearEnd, farEnd), 0);
    const End near(nearEnd);
    const End busy(farEnd);  // on no loop, so it takes nothing
    near.start(loop);
    loop.settle();

    const auto processorTime = [] {
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    };
    const auto handOver = makeRef<Timer>();
    handOver->action = [&](std::int64_t) { EXPECT_EQ(near->post(packet("work")), 0); };
    for (int round = 0; round < 3; ++round) {
        loop->addHandler(handOver);
        loop->runPass(0ms);
        const auto before = processorTime();
        const auto start = std::chrono::steady_clock::now();
        // The pass must last its 30 ms, less a margin of 5, yet use under 1 ms of processor time.
        // Messages from earlier rounds are still untaken and must not change that.
        loop->runPass(30ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
        EXPECT_LT(processorTime() - before, 1ms);
    }
}

/// A thread that takes its work makes room in the pipe, which the loop does not need: it goes on waiting for the
/// answer, and then sleeps until its patience ends.
TEST(EventLoop, ARoomThatNobodyWaitsForDoesNotWakeTheLoop)
{
    TestLoop loop;
    QKLHandlePtr nearEnd;
    QKLHandlePtr farEnd;
    ASSERT_EQ(QKLIOPipePrototype::createThreadPipes(nearEnd, farEnd, 1), 0);
    const End near(nearEnd);
    const End worker(farEnd);  // on no loop: its thread reads, and answers nothing
    near.start(loop);
    loop.settle();

    std::promise<void> taken;
    std::thread thread([&] {
        QKLMessage* work = nullptr;
        EXPECT_EQ(worker->readMessage(work), 0);
        QKLMessageHolder held(work);
        taken.set_value();
    });
    const auto handOver = makeRef<Timer>();
    handOver->action = [&](std::int64_t) { EXPECT_EQ(near->post(packet("work")), 0); };
    loop->addHandler(handOver);
    loop->runPass(0ms);
    // The worker has taken the message before the measured pass begins, so the pass starts with
    // the room already made.
    taken.get_future().get();
    thread.join();

    const auto start = std::chrono::steady_clock::now();
    loop->runPass(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(EventLoop, ClearFreesEverythingAndCallsNobody)
{
    struct Owner : Recorder {
        Pipe pipe;
    };
    makeRef<QKLEventLoopPrototype>();  // libuv keeps two descriptors for the whole process
    const std::size_t descriptors = openDescriptors();
    const auto heard = makeRef<Recorder>();
    {
        Server server("NamedPipe");
        const auto owner = makeRef<Owner>();
        owner->pipe = server.connect().pipe;
        owner->pipe->setDefaultHandler(owner);
        owner->pipe->post(packet("pending"), heard);
        ASSERT_TRUE(server.hears(0, "pending"));
        server.loop->addHandler(makeRef<QKLTimeoutHandlerTranslator<Pipe>>(nullptr, owner->pipe));
        // This still waits when the loop is cleared, and fails the test if the loop runs it then
        // or later.
        server.loop->invoke([owner] { FAIL(); });

        server.loop->clear();
        server.loop.settle();
        EXPECT_FALSE(std::filesystem::exists(server.root / "run/qkagent.sock"));
    }
    EXPECT_THAT(heard->closes, ElementsAre());
    EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace
}  // namespace QKL::Test
