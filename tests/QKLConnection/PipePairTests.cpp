// What holds for a pair of pipes, whether a socket or memory carries it.
#include "PipeFixture.h"

#include "QKLConnection/QKLFeed.h"

#include <future>
#include <thread>

namespace QKL::Test {
namespace {

/// Overrides what a transport does.
struct CountingPipe : QKLNamedPipePrototype {
    void writeComplete() override { ++completions; }

    int completions = 0;
};

// Runs each test over a socket pair and over the pair made for threads. Both ends are connected
// from the start but on no loop, so a test can fill one before it starts the other.
struct PipePair : testing::TestWithParam<bool> {
    PipePair()
    {
        QKLHandlePtr first;
        QKLHandlePtr second;
        EXPECT_EQ(GetParam() ? QKLIOPipePrototype::createThreadPipes(first, second)
                             : QKLIOPipePrototype::createPipes(first, second),
                  0);
        near->attach(first, first);
        far->attach(second, second);
    }

    // Posts packets with the ids 0 to count - 1 and returns these, so that the receiver's list can
    // be compared for order.
    static Texts postNumbered(const End& end, int count)
    {
        Texts ids;
        for (int number = 0; number < count; ++number)
            EXPECT_EQ(end->post(packet(ids.emplace_back(std::to_string(number)))), 0);
        return ids;
    }

    TestLoop loop;
    // The same pipe as near, kept under its real type for the count. It must stay declared before
    // near, which is built from it.
    Ref<CountingPipe> counting = makeRef<CountingPipe>();
    End near{counting};
    End far;
};
INSTANTIATE_TEST_SUITE_P(Pipes, PipePair, testing::Bool(),
                         [](const auto& info) { return info.param ? "Threads" : "Sockets"; });

TEST_P(PipePair, DeliversInBatchesWithZeroDelayTimersBetween)
{
    std::vector<std::size_t> marks;
    const auto mark =
        makeRef<QKLTimeoutHandlerTranslator<int>>([&](std::int64_t) { marks.push_back(near.heard->ids.size()); }, 0);
    // Each message arms the same timer again, which fires once the batch ends. Batches of 32 give
    // 32, 64 and 96, and the last 4 packets make 100.
    near.heard->onMessage = [&](const QKLMessage&) { loop->addHandler(mark); };
    const Texts ids = postNumbered(far, 100);
    // The far end closes before near has read anything, so the close has to wait behind 100
    // packets.
    far->forceClose();

    near.start(loop);
    EXPECT_THAT(near.heard->ids, ElementsAre());
    ASSERT_TRUE(loop.runUntil([&] { return near.hasClosed(); }));
    EXPECT_EQ(near.heard->ids, ids);
    EXPECT_THAT(marks, ElementsAre(32, 64, 96, 100));
    EXPECT_THAT(near.heard->closes, ElementsAre(0));
}

TEST_P(PipePair, StoppedReadingHoldsBufferedPacketsAndTheEndBehindThem)
{
    near.start(loop);
    near.heard->onMessage = [&](const QKLMessage&) { near->stopReading(); };
    postNumbered(far, 2);
    far->forceClose();
    EXPECT_TRUE(sleeps(loop));
    EXPECT_THAT(near.heard->ids, ElementsAre("0"));
    EXPECT_FALSE(near.hasClosed());

    near->startReading();
    // Starting again only allows delivery; the handler is called from the loop. It stops reading
    // once more at packet 1, yet the close comes through, as no packet is left in front of it.
    EXPECT_THAT(near.heard->ids, ElementsAre("0"));
    loop.settle();
    EXPECT_THAT(near.heard->ids, ElementsAre("0", "1"));
    EXPECT_TRUE(near.hasClosed());
}

TEST_P(PipePair, NoticesThatTheLastHandleWentWhileReadingIsStopped)
{
    near.start(loop);
    near->stopReading();
    // This reference keeps the connection up after far lets go of it, so near sees the end only
    // after the reset below.
    QKLHandlePtr handle = far->getReadHandle();
    far->detach();
    EXPECT_TRUE(sleeps(loop));
    EXPECT_TRUE(near->isConnected());

    handle.reset();
    loop.settle();
    EXPECT_THAT(near.heard->closes, ElementsAre(0));
}

TEST_P(PipePair, ForceCloseStopsDeliveryWritesWhatIsQueuedAndReportsOnceLater)
{
    const Ref<Recorder> heard = near.heard;
    // Unlike a detach, a forced close must end the connection for the peer although somebody still
    // holds the handle.
    const QKLHandlePtr stillHeld = near->getReadHandle();
    near.start(loop);
    heard->onMessage = [&](const QKLMessage&) {
        near->post(packet("last words"));
        near->forceClose();
        near->forceClose();
        EXPECT_FALSE(near->isConnected());
        EXPECT_EQ(near->post(packet("too late")), -1);
        EXPECT_FALSE(near.hasClosed());
        // Drops the test's own references from inside the pipe's callback. The pipe must live on
        // until its queue is written and the close is reported.
        near.pipe = counting = nullptr;
    };
    postNumbered(far, 2);
    far->writeMessage(packet("2"));
    loop.settle();

    EXPECT_THAT(heard->ids, ElementsAre("0"));
    EXPECT_THAT(heard->closes, ElementsAre(0));
    EXPECT_EQ(readID(*far.pipe), "last words");
    EXPECT_EQ(readID(*far.pipe), "(none)");
    EXPECT_EQ(far->writeMessage(packet("to nobody")), -1);
}

TEST_P(PipePair, AWriteIsCompleteOnlyWhenThePeerHasRoomForIt)
{
    near.start(loop);
    far.start(loop);
    far->stopReading();
    const auto task = makeRef<Recorder>();
    const Texts ids = postNumbered(near, 20000);
    near->post(packet("last"), task);
    EXPECT_TRUE(sleeps(loop));
    EXPECT_EQ(counting->completions + task->writes, 0);

    far->startReading();
    ASSERT_TRUE(loop.runUntil([&] { return far.heard->ids.size() > ids.size(); }));
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), far.heard->ids.begin()));
    // Completion is told once, when the whole output has drained, and not for each of the 20001
    // messages.
    EXPECT_EQ(counting->completions, 1);
    EXPECT_EQ(task->writes, 1);
}

TEST_P(PipePair, WhatFillsAnOutputThatIsNotReadWaitsOnceAMebibyteWaitsAndGoesOnOnceItIsRead)
{
    near.start(loop);
    far.start(loop);
    far->stopReading();
    int resumed = 0;
    const auto feed = makeRef<QKLFeed>(QKLFeed::Waits::ForAnswers, [&] { ++resumed; });
    // At 64 KiB a piece, the limit of 1024 pieces makes 64 MiB. The feed has to be held long
    // before, within 255 pieces, to stay under 16 MiB.
    const std::string bulk(64 << 10, 'x');
    Texts ids;
    {
        const QKLFeed::Scope feeding(feed.get());
        // A feed that is held delivers nothing more; one that is not goes on.
        while (!feed->isHeld() && ids.size() < 1024) {
            QKLMessageHolder piece(packet(ids.emplace_back(std::to_string(ids.size())), bulk));
            addFlags(*piece, Flag::More);
            EXPECT_EQ(near->post(piece.release()), 0);
            loop.settle();
        }
    }
    EXPECT_TRUE(feed->isHeld()) << "all " << ids.size() << " pieces went into the output";
    EXPECT_LT(ids.size() * bulk.size(), 16 * MIB);

    far->startReading();
    ASSERT_TRUE(loop.runUntil([&] { return far.heard->ids.size() == ids.size(); }));
    EXPECT_EQ(far.heard->ids, ids);
    EXPECT_FALSE(feed->isHeld());
    EXPECT_EQ(resumed, 1);
}

TEST_P(PipePair, WhatPostsOnAPipeWithoutALoopDoesNotWaitForIt)
{
    // As a command on an operator thread does, which calls another agent over a synchronous connection of its own.
    auto asked = std::async(std::launch::async, [&] {
        const std::string id = readID(*far.pipe);
        far->writeMessage(packet("answer"));
        return id;
    });
    const auto feed = makeRef<QKLFeed>(QKLFeed::Waits::ForRequests, [] {});
    {
        const QKLFeed::Scope feeding(feed.get());
        // At 2 MiB this exceeds the mebibyte that holds a feed on a looped pipe, but here no loop
        // would drain the output and release the feed later.
        QKLMessageHolder request(packet("request", std::string(2 * MIB, 'x')));
        addFlags(*request, Flag::WantsReply);
        EXPECT_EQ(near->post(request.release()), 0);
    }
    EXPECT_EQ(readID(*near.pipe), "answer");
    EXPECT_EQ(asked.get(), "request");
    EXPECT_FALSE(feed->isHeld());
}

TEST_P(PipePair, APeerThatDoesNotReadIsClosedWhenTooMuchWaitsForIt)
{
    const LogCapture log(LogLevel::Error);
    near.start(loop);
    far.start(loop);
    far->stopReading();
    const std::string bulk(30 * MIB, 'x');
    // Ten posts would make 300 MiB. Within them the pipe has to give up on the peer and close with
    // ENOBUFS rather than go on storing.
    for (int posted = 0; posted < 10 && !near.hasClosed(); ++posted) {
        near->post(packet("event", bulk));
        loop.settle();
    }
    EXPECT_THAT(near.heard->closes, ElementsAre(ENOBUFS));
    EXPECT_THAT(log.text(), HasSubstr("The peer does not read"));
}

TEST_P(PipePair, AHandlerCanTalkToThePeerWhileItBlocksItsLoop)
{
    auto asked = std::async(std::launch::async, [&] {
        far->post(packet("request"));
        far->writeMessage(packet("buffered"));
        Texts ids{readID(*far.pipe), readID(*far.pipe)};
        far->post(packet("answer"));
        far->writeMessage(packet("next request"));
        return ids;
    });
    Texts read;
    near.heard->onMessage = [&](const QKLMessage& message) {
        if (message.id() != "request")
            return;
        EXPECT_EQ(near->writeMessage(packet("progress", std::string(4 * MIB, 'x'))), 0);
        near->post(packet("question"));
        // Reads inside the handler, on the loop's thread. These two messages go to the caller and
        // not to the handler, which hears only the two requests.
        read = {readID(*near.pipe), readID(*near.pipe)};
    };
    near.start(loop);

    ASSERT_TRUE(loop.runUntil([&] { return near.heard->ids.size() == 2; }));
    EXPECT_THAT(near.heard->ids, ElementsAre("request", "next request"));
    EXPECT_THAT(read, ElementsAre("buffered", "answer"));
    EXPECT_THAT(asked.get(), ElementsAre("progress", "question"));
    EXPECT_EQ(counting->completions, 1);
}

TEST_P(PipePair, TwoSidesThatBothWriteFirstDoNotBlockEachOther)
{
    const auto talk = [](const End& end) {
        const Texts sent = postNumbered(end, 20000);
        // Neither side reads until its own writing is done. With both directions full, each would
        // wait for ever unless a blocked write also takes in what arrives.
        EXPECT_EQ(end->writeMessage(packet("last")), 0);
        return std::all_of(sent.begin(), sent.end(), [&](const auto& id) { return readID(*end.pipe) == id; });
    };
    auto other = std::async(std::launch::async, talk, std::cref(far));
    EXPECT_TRUE(talk(near));
    EXPECT_TRUE(other.get());
}

TEST_P(PipePair, AnOversizedPacketClosesIt)
{
    const LogCapture log;
    near.start(loop);
    far.start(loop);
    // The payload alone has the full allowed size, so the rest of the packet takes it over.
    far->post(packet("huge", std::string(MAX_PACKET_SIZE, 'x')));
    ASSERT_TRUE(loop.runUntil([&] { return near.hasClosed() && far.hasClosed(); }));
    EXPECT_THAT(near.heard->ids, ElementsAre());
    EXPECT_THAT(log.text(), HasSubstr("is larger than"));
}

TEST_P(PipePair, PatienceEndsAWaitButNotThePipe)
{
    near->setPatience(20ms);
    EXPECT_EQ(readID(*near.pipe), "(none)");
    EXPECT_EQ(errno, ETIMEDOUT);
    far->writeMessage(packet("late"));
    EXPECT_EQ(readID(*near.pipe), "late");
}

TEST_P(PipePair, LosesNoWakeBetweenTwoLoops)
{
    std::thread worker([&] {
        TestLoop own;
        far.start(own);
        far.heard->onMessage = [&](const QKLMessage& message) { far->writeMessage(message.clone()); };
        // An hour's patience turns a lost wake into a test that hangs, where a short one would
        // hide it.
        while (!far.hasClosed())
            own->runPass(1h);
    });
    near.heard->onMessage = [&](const QKLMessage&) {
        // The first ping and one for each of the first 4999 echoes make the 5000 that far counts;
        // echo 5000 closes the pipe instead.
        if (near.heard->ids.size() < 5000)
            near->post(packet("ping"));
        else
            near->forceClose();
    };
    near.start(loop);
    near->post(packet("ping"));
    while (!near.hasClosed())
        loop->runPass(1h);
    worker.join();
    EXPECT_EQ(far.heard->ids.size(), 5000u);
}

}  // namespace
}  // namespace QKL::Test
