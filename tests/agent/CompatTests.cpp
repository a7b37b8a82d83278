// A real agent and the compatibility module beside it.
#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLOpFactory.h"
#include "support/CompatModule.h"
#include "support/Group.h"
#include "support/Promptly.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The members are built in the order they are declared, so the module takes the root of an agent
// that is not running yet. The constructor body then writes the environments file, starts the
// agent and connects the client. They are destroyed in reverse, the client first.
class Compat : public testing::Test {
protected:
    Compat()
    {
        // The file must be in place before the start. It gives this agent as the parent of an
        // environment that is known but not running, which is how a request to it can fail with
        // ContainerNotStarted rather than as an unknown target.
        const std::string stopped = "<env><eid>" + STOPPED_CHILD + "</eid><parent>" + agent.eid() + "</parent></env>";
        agent.root().write("etc/environments.xml", "<data>" + stopped + "</data>");
        agent.start();
        client.emplace(agent.connect());
    }

    // Returns the id of the request without waiting for an answer, so a test can have several
    // requests outstanding and later pick out the reply to one of them by id.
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
    // Nothing has accepted the agent's link to the module yet, so these three requests have to
    // wait in the agent. One of them is withdrawn there, and the other two must come out in the
    // order they were sent.
    const auto first = ask("<first/>");
    const auto withdrawn = ask("<withdrawn/>");
    auto old = request(CompatModule::OPERATOR, "<old/>");
    old->setVersion(30001);
    client->send(std::move(old));
    // Two answers result from cancelling a held request: ok for the cancel itself and Cancelled
    // for the request. A second cancel finds nothing, which shows that the agent dropped the
    // request instead of marking it.
    EXPECT_EQ(valueAt(client->call(cancel(withdrawn)), "/data/system/ok"), "");
    EXPECT_EQ(errorCode(client->finalReply(withdrawn)), ErrorCode::Cancelled);
    EXPECT_EQ(errorCode(client->call(cancel(withdrawn))), ErrorCode::NoSuchMessage);

    module.accept();
    EXPECT_EQ(valueAt(module.greet(), "/data/system/subscribe/name"), CompatModule::SUBSCRIPTION);
    const auto received = module.receive();
    EXPECT_EQ(valueAt(received, "/data/legacy/first"), "");
    EXPECT_EQ(received->origin(), CompatModule::CLIENT_ID);
    EXPECT_EQ(received->version(), 30003);
    // The agent gives the request another id on its way to the module and puts the client's id
    // back on the way out. That is why the answers made from `received` are found below under
    // `first`.
    EXPECT_NE(received->id(), first);
    EXPECT_FALSE(received->root().contains(Tag::SecurityToken));
    // The second message carries the version that was set on the old request, so the withdrawn
    // one, sent between the two, did not reach the module.
    EXPECT_EQ(module.receive()->version(), 30001);

    // Flag::More marks this answer as a step. finalReply passes over it but keeps it, so that the
    // later receive still returns it.
    module.answer(*received, "<step/>", Flag::More);
    module.answer(*received, "<legacy ns='reply'><done/></legacy>");
    const auto reply = client->finalReply(first);
    EXPECT_EQ(reply->root().child("data/legacy")->getNSID(), Namespace::None);
    EXPECT_EQ(reply->root().child("data/legacy/done")->getNSID(), Namespace::Reply);
    EXPECT_FALSE(reply->root().contains(Tag::Session));
    EXPECT_EQ(client->receive()->id(), first) << "the step";
    EXPECT_EQ(errorCode(client->call(cancel(first))), ErrorCode::NoSuchMessage) << "it is forgotten";
}

TEST_F(Compat, WhatItHeldIsPassedOnOrRefusedOnceTheModuleSpeaksWithoutReading)
{
    // Eight requests of a little over 2 MiB each (2 << 20 is 2097152 characters, plus the tags)
    // make more than 16 MiB for a module that reads nothing after its greeting.
    constexpr int HELD = 8;
    const std::string large = "<echo>" + std::string(2 << 20, 'x') + "</echo>";
    for (int count = 0; count < HELD; ++count)
        ask(large);
    module.accept();
    module.greet();  // and reads nothing more

    // The first fills what may wait for the module, and each of those behind it is refused at once.
    for (int count = 0; count < HELD - 2; ++count)
        EXPECT_EQ(errorCode(client->receive()), ErrorCode::Busy);
}

TEST_F(Compat, TheModuleAloneAnswersACancelThatItTook)
{
    module.attach(*client);
    const auto id = ask("<work/>");
    const auto running = module.receive();

    auto command = cancel(id);
    // The cancel goes to the agent, but its body also holds an element named after the module's
    // operator. Only the cancel may be passed on, or a client could slip a command to the module
    // along with it.
    command->body().append(CompatModule::OPERATOR).append("smuggled");
    const auto cancelID = client->send(std::move(command));
    const auto received = module.receive();
    // The client named its own id in the cancel. The module knows the request under the id the
    // agent gave it, so the agent has to translate the id inside the body as well.
    EXPECT_EQ(valueAt(received, "/data/system/cancel/message_id"), running->id());
    EXPECT_FALSE(received->root().contains("data/legacy"));

    // The agent does not add an ok of its own here, unlike for a request it still holds: the final
    // reply to the cancel has the module's content.
    module.answer(*received, "<by_the_module/>");
    EXPECT_EQ(valueAt(client->finalReply(cancelID), "/data/by_the_module"), "");
}

TEST_F(Compat, ItsEventsReachTheirSubscribers)
{
    module.attach(*client);
    module.send(fromXml("<packet flags='32'><target>legacy_subscription</target><data><news/></data></packet>"));
    EXPECT_EQ(valueAt(client->receive(), "/data/news"), "");

    agent.addUser("nosy");
    agent.addUser("auditor", {Right::Inspect});
    auto nosy = agent.login("nosy");
    auto auditor = agent.login("auditor");
    const std::string subscribe = "<subscribe><name>compat_log_subscription</name></subscribe>";
    EXPECT_EQ(errorCode(nosy.call({}, subscribe)), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(auditor.call({}, subscribe)), 0);

    const auto id = ask("<work/>");
    // A report made from the request carries the id that the module saw. The auditor must get it
    // under the id the client used, so the translation applies to copies for the log as well as to
    // replies.
    auto report = makeReply(*module.receive(), CompatModule::OPERATOR);
    report->setDestination("compat_log_subscription");
    module.send(std::move(report));
    const auto logged = auditor.receive();
    EXPECT_EQ(logged->id(), id);
    EXPECT_THAT(logged->targets(), ElementsAre("compat_log_subscription"));

    // The copy was on its way to each subscriber before the ping was sent.
    const std::string ping = nosy.send(request({}, "<ping/>"));
    EXPECT_EQ(nosy.receive()->id(), ping);
}

TEST_F(Compat, GetsOnlyWhatIsMeantForItAndMayUseIt)
{
    // The right to control is not enough to use the module's operator, nor to subscribe to the
    // name of that operator.
    agent.addUser("ann", {Right::Control});
    module.attach(*client);
    auto ann = agent.login("ann");
    EXPECT_EQ(errorCode(ann.call(CompatModule::OPERATOR, "<work/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(ann.call({}, "<subscribe><name>legacy</name></subscribe>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(client->call(CompatModule::OPERATOR, "<work/>", STOPPED_CHILD)),
              ErrorCode::ContainerNotStarted);
    EXPECT_EQ(errorCode(client->call("nobody", "<work/>")), ErrorCode::TargetNotFound);

    // The marker is the first thing the module receives. Had one of the refused requests above
    // been passed on, it would have arrived before the marker and failed this check.
    ask("<marker/>");
    EXPECT_EQ(valueAt(module.receive(), "/data/legacy/marker"), "");

    // A target beside the module's that names nothing is answered as it is beside any other.
    auto besides = request(CompatModule::OPERATOR, "<besides/>");
    // With two targets, one request has two outcomes: the module gets it, and the client is told
    // that the other target does not exist.
    besides->root().append(Tag::Target, "nobody");
    const auto id = client->send(std::move(besides));
    EXPECT_EQ(valueAt(module.receive(), "/data/legacy/besides"), "");
    EXPECT_EQ(errorCode(client->finalReply(id)), ErrorCode::TargetNotFound);
}

TEST_F(Compat, WhatItHasNotAnsweredIsReportedWhenEitherSideEnds)
{
    // The order of the rounds matters, since nothing can be asked once the agent has stopped. The
    // second round also shows that a module which hung up after its greeting is connected to again
    // for the next request.
    for (const bool moduleEnds : {true, false}) {
        const auto running = ask("<running/>");
        module.accept();
        module.greet();
        module.receive();
        moduleEnds ? module.hangUp() : agent.stop();
        EXPECT_EQ(errorCode(client->finalReply(running)), ErrorCode::Incomplete);
    }
}

/// A module that hangs must not hold up the agent. Each request would take it a long while if the agent waited for
/// the module on its loop, and a ping behind them would wait for all.
constexpr int BURST = 30;

/// How long a ping of another client, which is served already, takes while `burst` runs.
Clock::duration pingBehind(const Agent& agent, const std::function<void()>& burst)
{
    // The other client connects and has its first ping answered before the burst, so that neither
    // connecting nor logging in is part of the measured time.
    auto other = agent.connect();
    EXPECT_EQ(errorCode(other.call({}, "<ping/>")), 0) << "its first packet is its login";
    burst();
    // The clock starts after the burst has been sent. What counts is how long the agent keeps this
    // ping waiting, not how long sending took.
    const auto asked = Clock::now();
    EXPECT_EQ(errorCode(other.call({}, "<ping/>")), 0);
    return Clock::now() - asked;
}

TEST_F(Compat, AModuleThatHangsHoldsUpNoClientOfLowRight)
{
    agent.addUser("pat", {Right::Ping});
    module.stopAccepting();
    auto pat = agent.login("pat");

    // One packet repeats the module's subscription thirty times. If the agent waited for the
    // module once for each name, a single packet would delay others as much as thirty requests.
    std::string names;
    for (int count = 0; count < BURST; ++count)
        names += std::string("<name>") + CompatModule::SUBSCRIPTION + "</name>";
    const struct {
        const char* what;
        int packets;
        std::function<QKLMessageHolder()> packet;
        int expected;
    } cases[] = {
        {"unroutable requests", BURST, [] { return request(CompatModule::OPERATOR, "<work/>"); },
         ErrorCode::Unauthorized},
        {"a subscription that repeats a name", 1, [&] { return request({}, "<subscribe>" + names + "</subscribe>"); },
         ErrorCode::AlreadySubscribed},
    };
    for (const auto& c : cases) {
        // Two times are checked: that of another client's ping, and that of the whole case,
        // including the answers to pat.
        const auto began = Clock::now();
        std::vector<std::string> sent;
        const auto ping = pingBehind(agent, [&] {
            for (int count = 0; count < c.packets; ++count)
                sent.push_back(pat.send(c.packet()));
        });
        for (const auto& id : sent)
            EXPECT_EQ(errorCode(pat.finalReply(id)), c.expected) << c.what;
        EXPECT_LT(ping, PROMPTLY) << c.what;
        EXPECT_LT(Clock::now() - began, PROMPTLY) << c.what;
    }
}

/// Most agents have no module, and a vocabulary that names nothing for one.
TEST(CompatNames, AVocabularyThatGivesTheModuleNothingHoldsUpNoClient)
{
    Agent agent{Agent::Stopped};
    const std::string file = agent.root() / "etc/reveded.voc.windows";
    const auto vocabulary = makePacket();
    vocabulary->loadFile(file);
    // The vocabulary gets 20000 extra words, none of which is among the 3000 names subscribed to
    // below. Comparing each name with each word would take 3000 * 20000 = 60 million comparisons.
    for (int count = 0; count < 20000; ++count)
        vocabulary->body().append(Tag::Parameter).append(Tag::ID, "word" + std::to_string(count));
    vocabulary->saveFile(file);
    agent.addUser("pat", {Right::Ping});
    agent.start();
    auto pat = agent.login("pat");

    std::string names;
    for (int count = 0; count < 3000; ++count)
        names += "<name>event" + std::to_string(count) + "</name>";
    // The allowance comes from a ping that carries the same names, so it grows with the time this
    // machine needs to read such a packet.
    const auto promptly = Promptly(pat, request({}, "<ping>" + names + "</ping>")).now();
    const auto began = Clock::now();
    std::string subscription;
    EXPECT_LT(pingBehind(agent, [&] { subscription = pat.send(request({}, "<subscribe>" + names + "</subscribe>")); }),
              promptly);
    pat.finalReply(subscription);
    EXPECT_LT(Clock::now() - began, promptly);
}

TEST_F(Compat, AModuleThatHangsIsGivenUpForAWhile)
{
    constexpr int HELD = QKLOpFactory::DEFAULT_QUEUE_LIMIT;  // the queue limit of an accesser
    module.stopAccepting();
    std::vector<std::string> requests;
    EXPECT_LT(pingBehind(agent,
                         [&] {
                             // The loop includes HELD itself and so sends one request more than
                             // the queue takes. The last one is refused as QueueFull, and the rest
                             // wait until the agent gives the module up.
                             for (int count = 0; count <= HELD; ++count)
                                 requests.push_back(ask("<work/>"));
                         }),
              PROMPTLY);
    EXPECT_EQ(errorCode(client->finalReply(requests.back())), ErrorCode::QueueFull);
    requests.pop_back();
    for (const auto& id : requests)
        EXPECT_EQ(errorCode(client->finalReply(id)), ErrorCode::Incomplete) << "they waited for the module";

    const auto asked = Clock::now();
    const auto meanwhile = ask("<work/>");
    // This takes whatever comes next instead of looking for an id, so a second answer to an
    // earlier request would show up here.
    const auto answer = client->receive();
    EXPECT_LT(Clock::now() - asked, PROMPTLY) << "it was not tried again";
    EXPECT_EQ(answer->id(), meanwhile) << "each of the others was answered once";
    EXPECT_EQ(errorCode(answer), ErrorCode::TargetNotFound);
}

TEST_F(Compat, AModuleThatHangsUpBeforeItHasSpokenIsGivenUpForAWhile)
{
    const auto held = ask("<held/>");
    // The module accepts the link but hangs up without greeting. Unlike one that ends after its
    // greeting, it is not tried again for the next request, which fails at once as if there were
    // no such operator.
    module.accept();
    module.hangUp();
    EXPECT_EQ(errorCode(client->finalReply(held)), ErrorCode::Incomplete);

    const auto asked = Clock::now();
    const auto meanwhile = ask("<work/>");
    EXPECT_EQ(errorCode(client->finalReply(meanwhile)), ErrorCode::TargetNotFound) << "it was not tried again";
    EXPECT_LT(Clock::now() - asked, PROMPTLY);
}

TEST_F(Compat, WithoutAModuleItsOperatorsAreUnknown)
{
    std::filesystem::remove(agent.root() / "run/qkacon.sock");
    // Both attempts fail alike, but the complaint may be logged just once. The first and the last
    // place where it is found in the log must therefore be the same.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(errorCode(client->finalReply(ask("<work/>"))), ErrorCode::TargetNotFound);

    const std::string log = agent.log();
    const std::string complaint = "can't connect to REVeded compat module";
    EXPECT_NE(log.find(complaint), std::string::npos);
    EXPECT_EQ(log.find(complaint), log.rfind(complaint));
}

}  // namespace
}  // namespace QKL::Test
