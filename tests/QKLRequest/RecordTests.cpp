/*
 * Tests how error and info texts are filled in, how progress records and events are laid out in a
 * message, and which receiver the auditor picks for an event. The text and message tests work on
 * local values, apart from the error table that one of them registers. The auditor test goes
 * through the one object behind QKLAuditor::get(), so it has to unsubscribe each receiver again
 * before it ends. subscribedReceiver() subscribes from the thread that calls it, and that thread
 * decides whose events the receiver gets.
 */
#include "QKLMessage/QKLPackets.h"
#include "QKLRequest/QKLAuditor.h"
#include "QKLRequest/QKLErrorData.h"
#include "support/LogCapture.h"
#include "support/Xml.h"

#include <gtest/gtest.h>

#include <thread>

namespace QKL::Test {
namespace {

struct CountingReceiver : QKLReceiver<QKLEvent> {
    void receive(const QKLEvent&) override
    {
        ++count;
        if (leavesAtOnce)
            QKLAuditor::get().unsubscribe(this);
    }

    int count = 0;
    // When set, the receiver unsubscribes from within its own receive(), so the auditor's
    // subscriptions change in the middle of a raise().
    bool leavesAtOnce = false;
};

Ref<CountingReceiver> subscribedReceiver()
{
    auto receiver = makeRef<CountingReceiver>();
    QKLAuditor::get().setSubscriber(receiver);
    return receiver;
}

QKLInfo value(std::string_view text, std::string_view name)
{
    return QKLInfo(text, name, QKLInfo::Kind::Value);
}

}  // namespace

TEST(ErrorTexts, TheCallersTableComesBeforeTheRegisteredOnes)
{
    // Code 9002 is in both tables to show which is searched first, 9001 only in the registered one
    // and 9003 in neither.
    static const QKLErrorMap registered{{9001, "registered %s"}, {9002, "shadowed"}};
    const QKLErrorMap own{{9002, "own %d: %s"}};
    addErrorMap(registered);
    EXPECT_EQ(formatErrorWithCode(own, 9001, "text"), "registered text");
    EXPECT_EQ(formatErrorWithCode(own, 9002, "text"), "own 0: text");
    EXPECT_EQ(formatErrorWithCode(own, 9003, "text"), "Unknown error 9003");
}

TEST(Info, PlaceholdersAreFilledOnceAndUnknownOnesStay)
{
    // Pairing percent signs blindly from the left would take "% of %" for a placeholder and
    // misread all that follow.
    QKLInfo info("50% of %file% is %status% on %host%, %unknown% 100%");
    // The value of file looks like a placeholder itself and has to come out unchanged, so inserted
    // text must not be scanned again.
    info.addParameter(value("%status%", "file"));
    info.addParameter(QKLInfo("started", "status"));
    info.setParameter(QKLInfo("finished", "status"));
    info.addParameter(value("a", "host"));
    info.addParameter(value("b", "host"));
    EXPECT_EQ(info.toString(), "50% of %status% is finished on a, b, %unknown% 100%");
}

TEST(Info, NestedPlaceholdersCannotExhaustMemory)
{
    QKLInfo info("ha", "x");
    for (int level = 0; level < 50; ++level) {
        // Each level names the one below four times, so full expansion would take 4^50 copies of
        // "ha".
        QKLInfo outer("%x%%x%%x%%x%", "x");
        outer.addParameter(std::move(info));
        info = std::move(outer);
    }
    EXPECT_LT(info.toString().size(), 1u << 20);
}

TEST(Progress, ARecordSurvivesTheWire)
{
    QKLRequestProgressData written("Copying %path% to %env%");
    written.environments = {QKLEID::generate(), QKLEID::generate()};
    written.info.addParameter(value("/a", "path"));
    written.info.addParameter(QKLEnvInfo(written.environments[0]));
    written.operation = "sample.copy";
    written.percent = 40;
    written.state = ProgressState::InProgress;
    const QKLMessageHolder message = makePacket();
    message->body().put(written, Tag::Progress);

    const auto read = fromXml(toXml(*message))->body().get<QKLRequestProgressData>(Tag::Progress);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->info.toString(), "Copying /a to " + written.environments[0].toString());
    EXPECT_EQ(read->operation, written.operation);
    EXPECT_EQ(read->percent, written.percent);
    EXPECT_EQ(read->state, written.state);
    EXPECT_EQ(read->environments, written.environments);
}

TEST(Event, ItsEIDLiesWhereSubscriptionFiltersLookForIt)
{
    QKLEvent event;
    event.eid = QKLEID::generate();
    event.data = std::make_shared<QKLRestartEvent>(event.eid, "sample");
    const QKLMessageHolder message = makePacket();
    message->body().put(event, QKLEvent::eventTag);
    // The paths are spelled out because reading back with the tags used for writing would succeed
    // even if the elements had moved.
    EXPECT_EQ(valueAt(*message, "/data/event/eid"), event.eid.toString());
    EXPECT_EQ(valueAt(*message, "/data/event/data/event_data/eid"), event.eid.toString());
}

TEST(Auditor, AnEventGoesToTheOldestReceiverOfItsThreadAlone)
{
    Ref<CountingReceiver> foreign;
    std::thread([&] { foreign = subscribedReceiver(); }).join();
    const auto oldest = subscribedReceiver();
    const auto younger = subscribedReceiver();
    // If subscribing again moved oldest to the back, younger would get all three events below and
    // oldest none.
    QKLAuditor::get().setSubscriber(oldest);
    oldest->leavesAtOnce = true;

    // The first event goes to oldest, which leaves while receiving it, so the other two go to
    // younger.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(QKLAuditor::get().raise({}));
    EXPECT_EQ(oldest->count, 1);
    EXPECT_EQ(younger->count, 2);

    // This thread may well get the id of the one that has ended.
    const LogCapture log;
    std::thread([&] {
        EXPECT_FALSE(QKLAuditor::get().raise({}));
        QKLAuditor::get().unsubscribe(younger);
    }).join();
    EXPECT_TRUE(log.contains("is dropped"));
    // younger was removed from the other thread, and foreign belongs to a thread that has ended,
    // so nobody is left here.
    EXPECT_FALSE(QKLAuditor::get().raise({}));
    EXPECT_EQ(foreign->count, 0);
    QKLAuditor::get().unsubscribe(foreign);
}

}  // namespace QKL::Test
