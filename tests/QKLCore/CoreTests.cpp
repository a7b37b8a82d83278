#include "QKLCommon/QKLLastError.h"
#include "QKLCore/QKLContainers.h"
#include "QKLCore/QKLGUID.h"
#include "QKLCore/QKLLibrary.h"
#include "QKLCore/QKLWaiter.h"

#include <gmock/gmock.h>

#include <future>
#include <set>

namespace QKL::Test {

using namespace std::chrono_literals;
using ShortText = limited_length_string<16, char>;

TEST(GUID, ReadsEitherCaseAndNothingElse)
{
    EXPECT_EQ(QKLGUID("0123ABCD-4567-89ef-0123-456789abcDEF").toString(), "0123abcd-4567-89ef-0123-456789abcdef");
    for (const char* text :
         {"", "master", "0123abcd-4567-89ef-0123-456789abcde", "0123abcd-4567-89ef-0123-456789abcdeg",
          "0123abcd-4567-89ef-0123-456789abcdef0", "0123abcd04567-89ef-0123-456789abcdef",
          "-123abcd-4567-89ef-0123-456789abcdef", "00000000-0000-0000-0000-000000000000"})
        EXPECT_FALSE(QKLGUID(text).isValid()) << text;
}

TEST(GUID, MessageIdsDifferWithinAndAcrossThreads)
{
    constexpr std::size_t COUNT = 5000;
    const auto generate = [] {
        std::set<std::string> ids;
        for (std::size_t i = 0; i < COUNT; ++i)
            ids.insert(generateID());
        return ids;
    };
    auto ids = generate();
    ids.merge(std::async(std::launch::async, generate).get());
    EXPECT_EQ(ids.size(), 2 * COUNT);
}

TEST(LimitedString, UnsetComesBeforeEmptyAndEmptyBeforeText)
{
    const char* const ascending[] = {nullptr, "", "123456789012345", "karvessa", "tembrook"};
    for (const auto& left : ascending) {
        for (const auto& right : ascending) {
            EXPECT_EQ(ShortText(left) <=> ShortText(right), &left <=> &right);
            EXPECT_EQ(ShortText(left) <=> right, &left <=> &right);
            EXPECT_EQ(ShortText(left) == ShortText(right), &left == &right);
        }
    }
    EXPECT_TRUE(ShortText() < std::string());
    EXPECT_TRUE(ShortText("karvessa") == std::string("karvessa"));
}

TEST(LimitedStringDeathTest, ATextThatDoesNotFitStopsTheProcess)
{
    EXPECT_DEATH(ShortText("1234567890123456"), "Assertion failed");
}

TEST(Waiter, AnEarlyWakeIsRememberedForOneWait)
{
    QKLWaiter waiter;
    waiter.wake();
    waiter.wait();
    EXPECT_FALSE(waiter.waitUntil(QKLClock::now()));

    auto woken = std::async(std::launch::async, [&] { return waiter.waitUntil(QKLClock::now() + 1h); });
    waiter.wake();
    EXPECT_TRUE(woken.get());
}

TEST(Waiter, AdvancingTheClockEndsWaitsAndSleeps)
{
    QKLWaiter waiter;
    const auto start = QKLClock::now();
    auto woken = std::async(std::launch::async, [&] {
        QKLClock::sleepFor(1h);
        return waiter.waitUntil(QKLClock::now() + 1h);
    });
    while (woken.wait_for(1ms) != std::future_status::ready)
        QKLClock::advance(10min);
    EXPECT_FALSE(woken.get());
    EXPECT_GE(QKLClock::now() - start, 2h);
}

TEST(Library, CodeStaysMappedAfterUnloadWhileTheGuardLives)
{
    QKLLibrary library(QKL_TEST_LIBRARY);
    ASSERT_TRUE(library.load()) << getErrorMessage();
    const auto answer = reinterpret_cast<int (*)()>(library.getProc("answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(library.unload());
    EXPECT_EQ(library.getProc("answer"), nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_FALSE(QKLLibrary("/nowhere/absent.dll").load());
    EXPECT_THAT(getErrorMessage(), testing::HasSubstr("absent.dll"));
}

}  // namespace QKL::Test
