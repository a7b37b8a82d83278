// A real agent and the compatibility module beside it.
#include "QKLControl/operators/QKLErrors.h"
#include "support/CompatModule.h"
#include "support/Group.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::ElementsAre;

class Compat : public testing::Test {
protected:
    Compat()
    {
        const std::string stopped = "<env><eid>" + STOPPED_CHILD + "</eid><parent>" + agent.eid() + "</parent></env>";
        agent.root().write("etc/environments.xml", "<data>" + stopped + "</data>");
        agent.start();
        client.emplace(agent.connect());
    }

    std::string ask(const std::string& command) { return client->send(request(CompatModule::OPERATOR, command)); }

    static QKLMessageHolder cancel(const std::string& id)
    {
        return request({}, "<cancel><message_id>" + id + "</message_id></cancel>");
    }

    const std::string STOPPED_CHILD = "33333333-3333-3333-3333-333333333333";
    Agent agent{Agent::Stopped};
    CompatModule module{agent.root()};
    std::optional<Client> client;
};

TEST_F(Compat, RequestsAreHeldUntilTheModuleHasSpoken)
{
    const auto first = ask("<first/>");
    const auto withdrawn = ask("<withdrawn/>");
    auto old = request(CompatModule::OPERATOR, "<old/>");
    old->setVersion(30001);
    client->send(std::move(old));
    EXPECT_EQ(valueAt(client->call(cancel(withdrawn)), "/data/system/ok"), "");
    EXPECT_EQ(errorCode(client->finalReply(withdrawn)), 311);
    EXPECT_EQ(errorCode(client->call(cancel(withdrawn))), 303);

    module.accept();
    EXPECT_EQ(valueAt(module.greet(), "/data/system/subscribe/name"), CompatModule::SUBSCRIPTION);
    const auto received = module.receive();
    EXPECT_EQ(valueAt(received, "/data/legacy/first"), "");
    EXPECT_EQ(received->origin(), CompatModule::CLIENT_ID);
    EXPECT_EQ(received->version(), 30003);
    EXPECT_NE(received->id(), first);
    EXPECT_FALSE(received->root().contains(Tag::SecurityToken));
    EXPECT_EQ(module.receive()->version(), 30001);

    module.answer(*received, "<step/>", Flag::More);
    module.answer(*received, "<legacy ns='reply'><done/></legacy>");
    const auto reply = client->finalReply(first);
    EXPECT_EQ(reply->root().child("data/legacy")->getNSID(), Namespace::None);
    EXPECT_EQ(reply->root().child("data/legacy/done")->getNSID(), Namespace::Reply);
    EXPECT_FALSE(reply->root().contains(Tag::Session));
    EXPECT_EQ(client->receive()->id(), first) << "the step";
    EXPECT_EQ(errorCode(client->call(cancel(first))), 303) << "it is forgotten";
}

TEST_F(Compat, TheModuleAloneAnswersACancelThatItTook)
{
    module.attach(*client);
    const auto id = ask("<work/>");
    const auto running = module.receive();

    auto command = cancel(id);
    command->body().append(CompatModule::OPERATOR).append("smuggled");
    const auto cancelID = client->send(std::move(command));
    const auto received = module.receive();
    EXPECT_EQ(valueAt(received, "/data/system/cancel/message_id"), running->id());
    EXPECT_FALSE(received->root().contains("data/legacy"));

    module.answer(*received, "<by_the_module/>");
    EXPECT_EQ(valueAt(client->finalReply(cancelID), "/data/by_the_module"), "");
}

TEST_F(Compat, ItsEventsReachTheirSubscribers)
{
    module.attach(*client);
    module.send(fromXml("<packet flags='32'><target>legacy_subscription</target><data><news/></data></packet>"));
    EXPECT_EQ(valueAt(client->receive(), "/data/news"), "");

    client->call({}, "<subscribe><name>compat_log_subscription</name></subscribe>");
    const auto id = ask("<work/>");
    auto report = makeReply(*module.receive(), CompatModule::OPERATOR);
    report->setDestination("compat_log_subscription");
    module.send(std::move(report));
    const auto logged = client->receive();
    EXPECT_EQ(logged->id(), id);
    EXPECT_THAT(logged->targets(), ElementsAre("compat_log_subscription"));
}

TEST_F(Compat, GetsOnlyWhatIsMeantForItAndMayUseIt)
{
    agent.addUser("ann", {"--right", "8"});
    module.attach(*client);
    auto ann = agent.login("ann");
    EXPECT_EQ(errorCode(ann.call(CompatModule::OPERATOR, "<work/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(ann.call({}, "<subscribe><name>legacy</name></subscribe>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(client->call(CompatModule::OPERATOR, "<work/>", STOPPED_CHILD)), 318);
    EXPECT_EQ(errorCode(client->call("nobody", "<work/>")), ErrorCode::TargetNotFound);

    ask("<marker/>");
    EXPECT_EQ(valueAt(module.receive(), "/data/legacy/marker"), "");
}

TEST_F(Compat, WhatItHasNotAnsweredIsReportedWhenEitherSideEnds)
{
    const auto held = ask("<held/>");
    module.accept();
    module.hangUp();
    EXPECT_EQ(errorCode(client->finalReply(held)), ErrorCode::Incomplete);

    for (const bool moduleEnds : {true, false}) {
        const auto running = ask("<running/>");
        module.accept();
        module.greet();
        module.receive();
        moduleEnds ? module.hangUp() : agent.stop();
        EXPECT_EQ(errorCode(client->finalReply(running)), ErrorCode::Incomplete);
    }
}

TEST_F(Compat, WithoutAModuleItsOperatorsAreUnknown)
{
    std::filesystem::remove(agent.root() / "run/qkacon.sock");
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(errorCode(client->finalReply(ask("<work/>"))), ErrorCode::TargetNotFound);

    const std::string log = agent.log();
    const std::string complaint = "can't connect to REVeded compat module";
    EXPECT_NE(log.find(complaint), std::string::npos);
    EXPECT_EQ(log.find(complaint), log.rfind(complaint));
}

}  // namespace
}  // namespace QKL::Test
