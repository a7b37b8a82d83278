#include "QKLConnection/QKLByteQueue.h"
#include "support/Promptly.h"

#include <gtest/gtest.h>
#include <malloc.h>

namespace QKL::Test {
namespace {

constexpr std::size_t PIECE = QKLOutputQueue::PIECE_SIZE;

/// What leaves the queue when each write takes at most `most` bytes, checked against what it counted on the way.
std::string drain(QKLOutputQueue& queue, std::size_t most)
{
    std::string left;
    while (!queue.empty()) {
        const std::size_t before = queue.size();
        const std::string_view front = queue.front();
        if (front.empty()) {
            ADD_FAILURE() << before << " bytes counted, none to write";
            break;
        }
        const std::size_t taken = std::min(front.size(), most);
        left.append(front.substr(0, taken));
        queue.consume(taken);
        EXPECT_EQ(queue.size(), before - taken);
    }
    return left;
}

TEST(OutputQueue, GivesBackWhatWasAddedInOrderHoweverTheAddingAndTheWritesFall)
{
    const struct {
        std::size_t added;  ///< each time
        int times;
        std::size_t write;  ///< the most that one write takes
    } cases[] = {
        {100, 10, 7},                 // all in one piece
        {64 << 10, 20, 100 << 10},    // pieces that end in the middle of a write
        {PIECE, 5, PIECE},            // pieces of just the size
        {3 * PIECE + 1, 3, 1 << 20},  // each larger than a piece
        {1, 3 * int{PIECE} + 5, 4096},
    };
    for (const auto& c : cases) {
        QKLOutputQueue queue;
        std::string expected;
        for (int time = 0; time < c.times; ++time) {
            const std::string bytes(c.added, static_cast<char>('a' + time % 26));
            queue.tail().append(bytes);
            expected += bytes;
            ASSERT_EQ(queue.size(), expected.size()) << c.added;
        }
        EXPECT_EQ(drain(queue, c.write), expected) << c.added;
    }
}

TEST(OutputQueue, WhatIsAddedWhileTheFrontLeavesGoesBehindIt)
{
    QKLOutputQueue queue;
    std::string expected, left;
    for (int round = 0; round < 40; ++round) {
        const std::string bytes(50'000 + round, static_cast<char>('a' + round % 26));
        queue.tail().append(bytes);
        expected += bytes;
        const std::size_t taken = std::min<std::size_t>(queue.front().size(), 30'000);
        left.append(queue.front().substr(0, taken));
        queue.consume(taken);
        ASSERT_EQ(queue.size(), expected.size() - left.size());
    }
    EXPECT_EQ(left + drain(queue, 1 << 20), expected);

    queue.tail().append("more");
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.front().empty());
}

TEST(OutputQueue, ManySmallPacketsThatWaitTakeLittleMoreMemoryThanTheirBytes)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers keep their own heap";
    const auto inUse = [] {
        const struct mallinfo2 heap = mallinfo2();
        return heap.uordblks + heap.hblkhd;
    };
    // Packets of a size whose doubling room overshoots a piece by nearly as much again.
    const std::string packet(1000, 'p');
    constexpr std::size_t WAITING = 64 << 20;
    QKLOutputQueue queue;
    const std::size_t before = inUse();
    while (queue.size() < WAITING)
        queue.tail().append(packet);
    const std::size_t growth = inUse() - before;
    EXPECT_LT(growth, queue.size() * 5 / 4) << growth / (1 << 20) << " MiB for " << queue.size() / (1 << 20);
}

}  // namespace
}  // namespace QKL::Test
