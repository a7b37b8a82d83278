// The way to the compatibility module, over a real socket, on a loop whose clock the test moves.
#include "AccesserFixture.h"
#include "QKLControl/accessers/QKLAccesserCompat.h"
#include "support/PeerSocket.h"

namespace QKL::Test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Compat = QKLAccesserCompatPrototype;

class CompatAccesser : public AccesserFixture {
protected:
    CompatAccesser()
    {
        const auto vocabulary = makePacket();
        auto category = vocabulary->body().append(Tag::Category);
        category.append(Tag::ID, "compat_operators");
        category.append(Tag::Parameter).append(Tag::ID, "legacy");
        vocabulary->saveFile(root / "etc/reveded.voc.windows");
        QKLClock::advance(Compat::RETRY_PAUSE);  // past the pause that an earlier test's module may have left
    }

    static QKLMessageHolder ask(const std::string& id)
    {
        return fromXml("<packet id='" + id +
                       "' flags='2'><origin>client</origin><target>legacy</target><data><legacy><work/></legacy>"
                       "</data></packet>");
    }
    /// What the director does with the first request for the module.
    Ref<QKLAccesserPrototype> reach() const { return Compat::checkAndCreate(owner, ask("first").get(), {}); }

    /// The module, which listens by now, is left alone until the pause is over, and then reached.
    void expectPause(const char* cause)
    {
        EXPECT_FALSE(reach()) << cause;
        QKLClock::advance(Compat::RETRY_PAUSE);
        accesser = reach();
        EXPECT_TRUE(accesser) << cause;
    }

    /// Where the module listens. It accepts only when the test says so, and until then the agent's connection
    /// waits in its backlog.
    std::optional<PeerSocket> module;
    void startModule() { module.emplace(root / "run/qkacon.sock", "compatibility module"); }
};

TEST_F(CompatAccesser, AModuleThatIsNotThereIsLookedForAgainOnlyAfterAPause)
{
    EXPECT_FALSE(reach());
    startModule();
    expectPause("it was not there a moment ago");
}

TEST_F(CompatAccesser, AModuleThatDoesNotSpeakInTimeIsGivenUpForAPause)
{
    startModule();
    accesser = reach();
    ASSERT_TRUE(accesser);
    EXPECT_TRUE(accesser->send(ask("held").release()));
    loop.advance(std::chrono::seconds(Compat::MODULE_PATIENCE) - 1s);
    EXPECT_EQ(owner->ends, 0);

    loop.advance(1s);
    EXPECT_TRUE(loop.runUntil([&] { return owner->ends == 1; }));
    EXPECT_THAT(owner->events, ElementsAre(Owner::Event("held", RequestEvent::Lost)));
    accesser = nullptr;
    owner->ends = 0;
    expectPause("it did not speak");
}

TEST_F(CompatAccesser, AModuleThatHasSpokenIsKeptWhateverItTakes)
{
    startModule();
    accesser = reach();
    ASSERT_TRUE(accesser);
    module->accept();
    module->send("<packet version='30003'><target>client7</target><data/></packet>");
    EXPECT_TRUE(loop.runUntil([&] { return !owner->received.empty(); }));
    EXPECT_EQ(Compat::m_QKAclientID.get(), "client7");

    EXPECT_TRUE(accesser->send(ask("running").release()));
    loop.advance(std::chrono::seconds(Compat::MODULE_PATIENCE) * 10);
    EXPECT_EQ(owner->ends, 0);
    EXPECT_THAT(owner->events, IsEmpty());
}

}  // namespace
}  // namespace QKL::Test
