/*
 * Drives scripted operators through configuration, requests, posting and shutdown, and checks the
 * packets, events and settings that result. Tests built on the shared fixture act on its operator
 * and accesser, then read what was posted or answered. Several tests touch state that outlives a
 * single object: the auditor, the list of factories, the static settings of the periodic operator
 * and the vocabulary cache. Those tests therefore compare against an earlier snapshot, disconnect,
 * or empty the cache before they rely on it.
 */
#include "QKLControl/operators/QKLOperatorPeriodic.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLSecurity/QKLToken.h"
#include "support/OperatorBench.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

namespace QKL::Test {
namespace {

using testing::ElementsAre;
using Operator = Scripted<QKLOperatorFunctionalPrototype>;

struct OperatorBase : testing::Test, OperatorBench<Operator> {};

// The settings are spliced in as a sibling of the system element, so they must be complete XML
// elements or empty. Callers pass get() of the temporary result, which lives until the end of that
// statement.
QKLMessageHolder configurationOf(const QKLEID& eid, const std::string& settings = {})
{
    return fromXml("<packet><data><system><configuration><eid>" + eid.toString() + "</eid></configuration></system>" +
                   settings + "</data></packet>");
}

TEST_F(OperatorBase, PostStampsTheTimeAndGivesRequestsTheCurrentToken)
{
    const QKLToken ann(QKLSID::forUser("ann"));
    // The token column is what the posted packet must hold: the current user's token is filled in
    // only for flags='2', a token already present (bob) wins over the current one (ann), and the
    // agent's own token is not written.
    const struct {
        QKLToken current;
        std::string header, root, token;
    } cases[] = {
        {ann, "flags='2'", "", "user:ann"},
        {ann, "flags='2'", "<security_token>user:bob</security_token>", "user:bob"},
        {ann, "flags='1'", "", "(missing)"},
        {QKLToken::getAgentToken(), "flags='2'", "", "(missing)"},
    };
    for (const auto& c : cases) {
        // Needs a name so that it lasts through the post below; an unnamed temporary would be
        // destroyed at the end of its own statement.
        const QKLTokenHolder current(c.current);
        op->post(packet("", c.header, c.root).release());
        const auto sent = posted();
        std::int64_t time = 0;
        // The case headers carry no time, so a timestamp that can be read here was added by the
        // post.
        EXPECT_EQ(sent.at(0)->getTimestamp(time), 0);
        EXPECT_EQ(valueAt(*sent[0], "/security_token"), c.token) << c.header << c.root;
    }

    // A time the sender has already set is kept: 5 goes in and 5 comes out.
    op->post(packet("", "time='5'").release());
    std::int64_t time = 0;
    posted().at(0)->getTimestamp(time);
    EXPECT_EQ(time, 5);
}

TEST_F(OperatorBase, APacketHasATargetOnlyWhenOneIsNamed)
{
    // An empty target name leaves the element out altogether instead of writing an empty one.
    EXPECT_EQ(outline(QKLMessageHolder(op->genPacket("", 0, "1", Version::Current))->root()), "origin data");
    EXPECT_EQ(
        toXml(*QKLMessageHolder(op->genPacket("far", -3, "1", Version::Compat))),
        R"(<packet id="1" version="30003" priority="-3"><origin>op</origin><target>far</target><data/></packet>)");
}

TEST_F(OperatorBase, OnlyItsOwnAccesserEndsIt)
{
    TestLoop loop;
    op->setEventLoop(loop);
    // This accesser refers to the same operator but is not the one it belongs to, so the call must
    // change nothing and the next request is still answered.
    op->disconnect(makeRef<RecordingAccesser>(op));
    EXPECT_EQ(outline(ask("")), "-");

    op->disconnect(accesser);
    loop->loop();  // returns, for it has been stopped
    // An ended operator gives no answer at all, which differs from the "-" outline seen above.
    EXPECT_THAT(ask(""), testing::IsEmpty());
}

TEST_F(OperatorBase, KeepsTheFirstEIDAndEntersItsOwnRoute)
{
    EXPECT_FALSE(op->updateEID(true));
    // Having a configuration is not enough: without an eid in it the update still fails.
    op->setConfiguration(fromXml("<packet><data/></packet>").get());
    EXPECT_FALSE(op->updateEID(true));

    const auto eid = QKLEID::generate();
    op->setConfiguration(configurationOf(eid).get());
    // The second configuration carries a different eid, which must not replace the first.
    op->setConfiguration(configurationOf(QKLEID::generate()).get());
    EXPECT_EQ(op->getEID(), eid);

    ASSERT_TRUE(op->updateEID(true));
    QKLConfiguration::MappingTable routes;
    QKLConfiguration(*op->getConfigurationMessage()).getMappingTable(routes);
    // Neither configuration passed in contained a route, so this entry under the operator's own
    // eid was added by the operator. A missing entry makes at() throw, which fails the test.
    EXPECT_EQ(routes.at(eid), QKLConnectivityInfo("SSL", "local", 4434));
}

TEST_F(OperatorBase, PostsItsRestartAndTheEventsOfItsThreadUntilItIsDisconnected)
{
    op->m_single = true;
    op->initAll();
    QKLEvent event;
    event.name = "something";
    EXPECT_TRUE(QKLAuditor::get().raise(event));

    const auto events = posted();
    // Stops the test here on a wrong count, because the checks below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0]->targets(), ElementsAre("event_subscription", "restart_subscription"));
    EXPECT_EQ(valueAt(*events[0], "/data/event/name"), "op");
    EXPECT_EQ(valueAt(*events[0], "/data/event/source"), "agent");
    EXPECT_EQ(valueAt(*events[1], "/data/event/name"), "something");
    EXPECT_EQ(events[1]->flags(), Flag::Event);
    EXPECT_NE(events[0]->id(), events[1]->id());

    op->disconnect(accesser);
    // The result of raise tells whether the event was taken: true while the operator was
    // connected, false now.
    EXPECT_FALSE(QKLAuditor::get().raise(event));
}

TEST(OperatorLife, AnOperatorThatIsNeverDisconnectedLeavesTheAuditorWhenItDies)
{
    // The only reference is a temporary, so the operator dies at the end of this statement and its
    // destruction alone has to take it out of the auditor.
    makeRef<Operator>()->initAll();
    EXPECT_FALSE(QKLAuditor::get().raise(QKLEvent()));
}

TEST(ErrorTable, TheLibrarysTextsAreKnownToTheWholeProcess)
{
    const struct {
        int code;
        std::string text;
    } cases[] = {
        {ErrorCode::None, ""},
        {ErrorCode::TargetNotFound, "Target x is not found. "},
        {ErrorCode::NotSupported, "The function \"x\" is not supported in this version."},
        {ErrorCode::Unauthorized, "Unauthorized request."},
        {427, "Unknown error 427"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatErrorWithCode({}, c.code, "x"), c.text) << c.code;

    // Counts table rows with both ends included, so equal bounds test a single code.
    const auto between = [](int first, int last) {
        return std::ranges::count_if(QKLErrors,
                                     [&](const auto& row) { return row.first >= first && row.first <= last; });
    };
    EXPECT_EQ(between(321, 399), 0);
    // Keeps the unknown-code case above honest: a row added for 427 would give it a text of its
    // own.
    EXPECT_EQ(between(427, 427), 0);
}

// Just enough to be instantiated. Both creators return null, so this serves only tests that never
// ask for an operator or accesser.
struct Factory : QKLOpFactory {
    using QKLOpFactory::QKLOpFactory;
    Ref<QKLOperatorPrototype> newOperator() override { return nullptr; }
    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>&) override { return nullptr; }
};

TEST(OperatorFactory, IsListedWhileItLivesWhenItHasAQueueLimit)
{
    const auto& listed = QKLOpFactory::getOperatorsList();
    // A copy, unlike the reference above, which follows the live list. Factories registered
    // elsewhere may already be in it, so the test compares with this snapshot and not with an
    // empty list.
    const auto before = listed;
    {
        const auto withLimit = makeRef<Factory>("a", 5);
        const auto without = makeRef<Factory>("b");
        EXPECT_EQ(listed.size(), before.size() + 1);
        EXPECT_EQ(listed.back(), withLimit.get());
        // A factory built without a limit reports 32 yet stays out of the list; being listed
        // depends on passing a limit, not on the value reported.
        EXPECT_EQ(without->getQueueLimit(), 32);
    }
    EXPECT_EQ(listed, before);
}

struct Ticker : Scripted<QKLOperatorPeriodicPrototype> {
    explicit Ticker(std::int64_t period = 10) : Scripted(10u, period) {}
    void timeoutEvent(std::int64_t, unsigned) override { ++ticks; }
    int ticks = 0;
};

TEST(PeriodicOperator, RunsEveryPeriodUntilItIsDisconnected)
{
    TestLoop loop;
    // A period of 0 means the timeout never runs, even though this operator shares the loop and is
    // initialised like the other.
    const auto idle = makeRef<Ticker>(0);
    OperatorBench<Ticker> bench;
    for (const auto& op : {bench.op, idle}) {
        op->setEventLoop(loop, false);
        op->initAll();
    }
    loop.advance(10s);
    loop.advance(10s);
    bench.op->disconnect(bench.accesser);
    loop.advance(10s);
    // Two advances of 10s before the disconnect give one tick each; the third comes after it and
    // adds none.
    EXPECT_EQ(bench.op->ticks, 2);
    EXPECT_EQ(idle->ticks, 0);
}

TEST(PeriodicOperator, EachReconfigurationStartsFromTheDefaults)
{
    const auto op = makeRef<Ticker>();
    // The settings are static members, so values from one call would still be there at the next
    // unless reconfiguring resets them. The order returned is log priority, monitor priority,
    // minimum period, minimum root period.
    const auto settingsAfter = [&](const std::string& section) {
        op->setConfiguration(configurationOf(QKLEID::generate(), section).get());
        EXPECT_EQ(op->reconfigure(), 0);
        return std::vector<int>{Ticker::m_logPriority, Ticker::m_monitorPriority, Ticker::m_minMonitorPeriod,
                                Ticker::m_minRootMonitorPeriod};
    };
    // Must run before the first use of the lambda, since it checks the result with no
    // configuration set.
    EXPECT_EQ(op->reconfigure(), -1);
    EXPECT_THAT(settingsAfter("<op><configuration><log_priority>1</log_priority><monitor_priority>2</monitor_priority>"
                              "<min_monitor_period_root>4</min_monitor_period_root></configuration></op>"),
                ElementsAre(1, 2, 5, 4));
    // Only the minimum period is given, so the 1, 2 and 4 of the previous call fall back to 0, 0
    // and 1.
    EXPECT_THAT(settingsAfter("<op><configuration><min_monitor_period>10</min_monitor_period></configuration></op>"),
                ElementsAre(0, 0, 10, 1));
    EXPECT_THAT(settingsAfter(""), ElementsAre(0, 0, 5, 1));
}

TEST(PeriodicOperator, OperatorsOnSeveralThreadsMayReconfigureAtOnce)
{
    constexpr int ROUNDS = 200;
    const std::vector<int> periods{10, 20};
    std::vector<std::thread> threads;
    for (const int period : periods) {
        // The period is captured by value because the loop variable is gone before the thread need
        // have read it. Each thread has its own operator, but both write the same static settings.
        threads.emplace_back([period] {
            const auto op = makeRef<Ticker>();
            op->setConfiguration(configurationOf(QKLEID::generate(), "<op><configuration><min_monitor_period>" +
                                                                         std::to_string(period) +
                                                                         "</min_monitor_period></configuration></op>")
                                     .get());
            for (int round = 0; round < ROUNDS; ++round)
                op->reconfigure();
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Whichever thread writes last decides, so 10 and 20 both pass, while the default of 5 would
    // not.
    EXPECT_THAT(periods, testing::Contains(Ticker::m_minMonitorPeriod.load()));
}

TEST_F(OperatorBase, AnswersVocabularyRequests)
{
    const TestRoot root;
    root.write("etc/reveded.voc.windows", "<data><parameter><id>p</id></parameter><category><id>c</id>"
                                          "<category><id>d</id></category><parameter><id>q</id></parameter>"
                                          "</category></data>");
    // The cache outlives a test, so it is emptied for the file just written to be the one that
    // answers.
    finiVocCache();
    op->on("voc", [&](auto* request, auto* reply) { op->getVoc(request, reply, nullptr); });

    // At version 30000 category c appears only when asked for by name, and without its nested
    // entries; 30001 returns the whole tree. An unknown name adds an error beside the entries that
    // were found: 1304 for a parameter, 1303 for a category.
    const struct {
        std::string filter, version, answer;
    } cases[] = {
        {"", "30000", "op(parameter(id))"},
        {"", "30001", "op(parameter(id) category(id category(id) parameter(id)))"},
        {"<category>c</category>", "30000", "op(parameter(id) category(id))"},
        {"<parameter>p</parameter><parameter>none</parameter>", "40500", "op(parameter(id) error:1304)"},
        {"<category>none</category>", "40500", "op(error:1303)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outline(ask("<voc>" + c.filter + "</voc>", "flags='2' version='" + c.version + "'")), c.answer);
}

TEST_F(OperatorBase, CopiesAVocabularyEntryThatARequestRepeatsNoFurtherThanTheReplyLimit)
{
    const TestRoot root;
    root.write("etc/reveded.voc.windows",
               "<data><parameter><id>big</id><text>" + std::string(1000, 'x') + "</text></parameter></data>");
    finiVocCache();
    op->on("voc", [&](auto* request, auto* reply) { op->getVoc(request, reply, nullptr); });

    // Twenty and two hundred megabytes of answer; both are refused, and the second costs nowhere near the ten times
    // more that copying it all would. Reading the longer request itself adds a little, which the thread sanitizer
    // makes more than half as much again. The fastest of three tries counts, since a busy machine slows single ones
    // down by as much.
    std::vector<std::chrono::nanoseconds> took;
    for (const int repeats : {20'000, 200'000}) {
        std::string filter;
        for (int count = 0; count < repeats; ++count)
            filter += "<parameter>big</parameter>";
        took.push_back(std::chrono::nanoseconds::max());
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Built anew for each attempt, since delivering consumes it, and before the clock
            // starts, so that building the text is not timed.
            auto request = packet("<op><voc>" + filter + "</voc></op>", "flags='2' version='40500'");
            const auto began = std::chrono::steady_clock::now();
            const auto answers = deliver(std::move(request));
            took.back() = std::min<std::chrono::nanoseconds>(took.back(), std::chrono::steady_clock::now() - began);
            ASSERT_EQ(answers.size(), 1U);
            // The refusal replaces the answer: no copied entry is left beside the error.
            EXPECT_EQ(outline(answers.front()->body()), "op(error:404)") << repeats;
            EXPECT_THAT(answers.front()->text(), testing::HasSubstr("309")) << repeats;
        }
    }
    // Ten times the repeats may take less than four times as long: if the first takes 50 ms, the
    // second must stay under 200 ms, where copying everything would need about 500.
    EXPECT_LT(took[1], 4 * took[0]);
}

}  // namespace
}  // namespace QKL::Test
