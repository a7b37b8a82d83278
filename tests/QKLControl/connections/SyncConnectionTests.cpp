#include "ConnectionFixture.h"
#include "QKLControl/connections/QKLOperatorConnectionSync.h"
#include "QKLControl/operators/QKLErrors.h"
#include "support/LogCapture.h"

namespace QKL::Test {
namespace {

/// Passes everything but "bad", and pauses itself at "pause".
class Relay : public QKLOperatorConnectionSyncPrototype {
public:
    using QKLOperatorConnectionSyncPrototype::QKLOperatorConnectionSyncPrototype;

private:
    void initInternal() override { m_pipe->accept(); }
    int handleIncomingInternal(QKLMessage*) override { return PASS; }
    int arrangePacketHeader(QKLMessage* packet) override
    {
        EXPECT_TRUE(getEventLoop()->isLoopThread());
        if (packet->id() == "pause")
            return stopPacketMode();
        if (packet->id() != "bad")
            return PASS;
        setLastErrorData({ErrorCode::InvalidPacket, "too bad"});
        return REJECT;
    }
};

class RelayFactory : public QKLOperatorConnectionFactory {
public:
    RelayFactory() : QKLOperatorConnectionFactory("client") {}
    Ref<QKLOperatorPrototype> newOperator() override { return made = makeRef<Relay>(getID(), getPipe(), 0, ""); }

    Ref<Relay> made;
};

class SyncConnection : public ConnectionTest {
protected:
    SyncConnection() { connect(factory, makeRef<QKLNamedPipePrototype>()); }

    bool awaitAtOwner(std::size_t count)
    {
        return loop.runUntil([&] { return settle(), owner->received.size() >= count; });
    }

    const Ref<RelayFactory> factory = makeRef<RelayFactory>();
};

TEST_F(SyncConnection, CarriesPacketsBothWaysInOrder)
{
    constexpr int COUNT = 200;
    std::string burst = packet("bad", "") + '\0' + packet("large", element("data", std::string(300000, 'x'))) + '\0';
    for (int i = 0; i < COUNT; ++i)
        fromXml(packet(std::to_string(i), ECHO_REQUEST))->serialize(burst, i % 2 ? WireForm::Text : WireForm::Binary);
    writeBytes(burst);

    ASSERT_TRUE(awaitAtOwner(COUNT + 1));
    EXPECT_EQ(atOwner()->id(), "large");
    for (int i = 0; i < COUNT; ++i)
        EXPECT_EQ(atOwner()->id(), std::to_string(i));
    EXPECT_EQ(valueAt(*atClient(), "/data/error/message"), "Invalid packet: too bad.");
}

TEST_F(SyncConnection, BytesBehindAWriteAreNoPackets)
{
    const std::string content = packet("smuggled", "") + '\0' + std::string(200000, 'x');
    const std::string command = element("write", element("size", std::to_string(content.size())));
    write(packet("1", "<target>file_transfer</target>" + element("data", command)) + '\0' + content +
          packet("after", ""));
    ASSERT_TRUE(awaitAtOwner(1));
    EXPECT_EQ(atOwner()->id(), "after");
    EXPECT_EQ(valueAt(*atClient(), "/data/write/error/code"), "400");
}

TEST_F(SyncConnection, PausedReaderLeavesTheBytesThatFollowInTheSocket)
{
    writeBytes(packet("pause", "") + '\0' + "raw" + packet("after", "") + '\0');
    ASSERT_TRUE(awaitAtOwner(1));
    char raw[3];
    ASSERT_EQ(recv(factory->made->getStreamModeHandle()->getHandle(), raw, sizeof raw, MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string_view(raw, sizeof raw), "raw");

    EXPECT_EQ(factory->made->startPacketMode(), 0);
    ASSERT_TRUE(awaitAtOwner(2));
    EXPECT_EQ(owner->received.back()->id(), "after");

    // Either operation toggles, so a second pause resumes.
    writeBytes(packet("pause", "") + '\0' + "raw" + packet("again", "") + '\0');
    ASSERT_TRUE(awaitAtOwner(3));
    ASSERT_EQ(recv(factory->made->getStreamModeHandle()->getHandle(), raw, sizeof raw, MSG_DONTWAIT), 3);
    EXPECT_EQ(factory->made->stopPacketMode(), 0);
    ASSERT_TRUE(awaitAtOwner(4));
    EXPECT_EQ(owner->received.back()->id(), "again");
}

TEST_F(SyncConnection, UnreadablePacketEndsReaderAndConnection)
{
    const LogCapture log(LogLevel::Info);
    write("<packet><unclosed></packet>");
    EXPECT_TRUE(loop.runUntil([&] { return settle(), closed && owner->disconnected; }));
    EXPECT_TRUE(log.contains("OperatorConnectionSync [client] gracefully finished with code -1"));
    EXPECT_EQ(factory->made->stopPacketMode(), -1);
}

TEST_F(SyncConnection, ReaderEndsWithItsConnectionWhereverItWaits)
{
    const LogCapture log(LogLevel::Info);
    makeRef<Relay>("unstarted", makeRef<QKLNamedPipePrototype>(), 0, "");
    EXPECT_TRUE(log.contains("OperatorConnectionSync [unstarted] gracefully finished with code 0"));

    writeBytes("<packet id='half");
    accesser->terminate(nullptr, nullptr);
    settle();
    EXPECT_TRUE(log.contains("OperatorConnectionSync [client] gracefully finished with code 0"));
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace QKL::Test
