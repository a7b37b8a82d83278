/*
 * Tests the text helpers: run-time formatting, number parsing, comparison, log records, assertions
 * and decoding to wide text. Many cases are malformed or hostile input, for which the exact output
 * is laid down.
 */
#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLFormat.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLCommon/QKLWindows.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>

#include <cerrno>

namespace QKL::Test {

using namespace std::string_literals;

TEST(Format, ARunTimeFormatNeverReadsAnArgumentThatWasNotPassed)
{
    // A missing argument prints as 0 for %d and as nothing for %s, and a spare one is ignored.
    // Inserted text is not scanned again, so "%s%n" comes out as it is. As %llu, -1 wraps to the
    // largest 64-bit value.
    const struct {
        const char* format;
        std::vector<QKLFormatArg> arguments;
        const char* expected;
    } cases[] = {
        {"System error %d: %s", {-1, "boom"}, "System error -1: boom"},
        {"System error %d: %s", {"boom"}, "System error 0: boom"},
        {"%s to %s: %s.", {"a"}, "a to : ."},
        {"%s", {7}, "7"},
        {"no placeholder", {"spare"}, "no placeholder"},
        {"%s and %s", {"%s%n", "b"}, "%s%n and b"},
        {"%n %p 100%% %l", {1}, "%n %p 100% %l"},
        {"%02d|%03d|%4s|%llu", {5, -5, "ab", -1}, "05|-05|  ab|18446744073709551615"},
        {"%s", {static_cast<const char*>(nullptr)}, "(null)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vformatText(c.format, c.arguments), c.expected) << c.format;
}

TEST(Strings, ANumberMustBeTheWholeText)
{
    EXPECT_EQ(parseNumber(" -42\n"), -42);
    // White space around a number is accepted, but not alone or between digits. The last text is
    // 2^63, one more than a signed 64-bit number holds.
    for (const char* text : {"", " ", "4x", "4 2", "0x10", "1.5", "9223372036854775808"})
        EXPECT_EQ(parseNumber(text), std::nullopt) << text;
}

TEST(Strings, ComparisonIgnoresCaseAndHonoursTheLength)
{
    EXPECT_EQ(compareNoCase("Master", "mASTER"), 0);
    // By character code "B" (66) comes before "a" (97); only without regard to case is "a" the
    // smaller.
    EXPECT_LT(compareNoCase("a", "B"), 0);
    EXPECT_GT(compareNoCase("master\0"s, "master"), 0);
    // Six characters take in "local-" and stop before the digits that differ. In the next line
    // "loc" ends before the limit and so ranks lower.
    EXPECT_EQ(compareNoCase("local-1", "LOCAL-2", 6), 0);
    EXPECT_LT(compareNoCase("loc", "local", 6), 0);
}

TEST(Log, PeerTextCannotPassForARecord)
{
    const LogCapture log;
    // The line break in the argument starts a continuation line marked with a bar, so the forged
    // date cannot stand where a record begins. Other control characters appear as hexadecimal
    // escapes.
    QKL_LOG(Error, "user %s\n", "ann\n2030-01-01 error: forged\r\x1b[2J\0"s);
    EXPECT_EQ(log.text(), "user ann\n    | 2030-01-01 error: forged\\x0d\\x1b[2J\\x00\n");
}

TEST(Log, TheConfiguredLevelHoldsOverTheHostsUntilItIsWithdrawn)
{
    const LogCapture log(LogLevel::Warning);
    // Counts how often the arguments are evaluated. The records "before" and "after" lie below the
    // level and must not evaluate theirs, which is why the last number is 2 and not 4.
    int evaluated = 0;
    QKL_LOG(Info, "before %d", ++evaluated);
    Logger::configure({static_cast<int>(LogLevel::Info)}, "QKLControl");
    QKL_LOG(Info, "during %d", ++evaluated);
    Logger::configure({}, "QKLControl");
    QKL_LOG(Info, "after %d", ++evaluated);
    QKL_LOG(Warning, "last %d", ++evaluated);
    EXPECT_EQ(log.text(), "during 1\nlast 2\n");
}

TEST(Log, ARecordOnStandardErrorNamesItsPlaceAndKeepsErrno)
{
    testing::internal::CaptureStderr();
    errno = ENOSPC;
    // The braces must come out unchanged, which shows that put does not treat its text as a
    // format.
    Log2("QKLControl", "/build/core/src/QKLCore/A.cpp", 7, "").put(LogLevel::Error, "{} full");
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::EndsWith(" error QKLCore/A.cpp:7: {} full\n"));
}

TEST(Log, FunctionNamesLoseTheirTypes)
{
    // Spaces alone do not mark where a name starts: "Map<K, V>" and "(anonymous namespace)"
    // contain some that belong to the name. A lambda is reported under the function around it.
    const std::pair<const char*, const char*> cases[] = {
        {"virtual bool QKL::Pool::send(QKL::QKLMessage*, int)", "QKL::Pool::send"},
        {"QKL::Pool::~Pool()", "QKL::Pool::~Pool"},
        {"const QKL::QKLMessage *QKL::Pool::peek() const", "QKL::Pool::peek"},
        {"std::function<void(int)> QKL::Map<K, V>::find(K) [with K = int]", "QKL::Map<K, V>::find"},
        {"QKL::Pool::send(int)::<lambda()>", "QKL::Pool::send"},
        {"void QKL::(anonymous namespace)::run()", "QKL::(anonymous namespace)::run"},
    };
    for (const auto& [signature, name] : cases)
        EXPECT_EQ(qualifiedName(signature), name);
}

TEST(AssertDeathTest, ABrokenInvariantStopsTheProcessAndSaysWhich)
{
    // The statement runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(QKL_ASSERT(debug_level < 0), "Assertion failed: debug_level < 0");
}

TEST(WideText, ABrokenCharacterTakesNoneOfItsNeighboursWithIt)
{
    // Each broken byte becomes one U+FFFD. E2 announces two more bytes, but "z" is not one of them
    // and survives; C0, AF, F0 and 9F then give the four at the end.
    EXPECT_EQ(mbsToWcs("a\xE2z\xC0\xAF\xF0\x9F"), u"a\uFFFDz\uFFFD\uFFFD\uFFFD\uFFFD");
}

}  // namespace QKL::Test
