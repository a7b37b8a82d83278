#include "QKLControl/access/QKLOpAccess.h"
#include "QKLControl/access/QKLOpRequestHandler.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLToken.h"
#include "support/OperatorBench.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string AS_ANN = "<security_token>user:ann</security_token>";
const std::string OK = "<far><ok/></far>";
const std::string PROGRESS = "<progress><info><message>step</message></info><percent>40</percent></progress>";
const std::string ACCEPTED = "<system><id>link</id></system>";

std::string error(int code)
{
    return "<error><code>" + std::to_string(code) + "</code><message>why</message></error>";
}

QKLMessage* question()
{
    auto request = makeRequest({}, "far");
    request->body().append("far/echo");
    request->setReportProgress(true);
    return request.release();
}

QKLMessageHolder replyTo(const QKLMessage& request, const std::string& body, const char* sender = "far", int flags = 0)
{
    auto reply = makeReply(request, sender);
    reply->body().appendChildren(fromXml("<packet>" + body + "</packet>")->root());
    reply->setType(flags);
    return reply;
}

/// Writes down what it hears, and under which token.
class Listener : public QKLRequestHandlerAgentPrototype {
public:
    void handleOk() override { note("ok"); }
    void handleError(const QKLRequestErrorData& error) override { note(std::to_string(error.code)); }
    void handleFinish() override { heard.emplace_back("finish"); }
    using QKLRequestHandlerAgentPrototype::getReply;

    std::vector<std::string> heard;
    QKLToken token;

private:
    void note(std::string what)
    {
        heard.push_back(std::move(what));
        token = QKLToken::getCurrent();
    }
};

struct Access : testing::Test, OperatorBench<Scripted<QKLOperatorAsyncPrototype>> {
    Access()
    {
        op->initAll();
        op->on("good", [&](auto*, auto* reply) { op->addOk(reply); });
        op->on("async", [&](auto* request, auto*) {
            op->getLocalAccess()->getAsyncConnection()->post(
                question(), makeRef<QKLOpRequestHandlerPrototype>(op, request->getMessage(), &codes));
            op->asyncCommand();
        });
        op->on("sync", [&](auto* request, auto* reply) {
            const auto handler = makeRef<QKLOpRequestSyncHandlerPrototype>(request, reply, op, QKLErrors, &codes);
            prepare(*handler);
            connect()->call(question(), handler);
        });
    }

    /// Lets a waiting command read this reply to the message that the operator posted as its `index`th.
    void willReply(std::size_t index, const std::string& body, const char* sender = "far", int flags = 0)
    {
        accesser->arrivals.emplace_back(
            [=, this] { return replyTo(*accesser->posted.at(index), body, sender, flags); });
    }

    void willReceive(const std::string& commands)
    {
        accesser->arrivals.emplace_back([=] { return packet("<op>" + commands + "</op>"); });
    }

    const TestRoot root;
    const QKLErrorCodeMap codes{{5, ErrorCode::WriteSocket}};
    const Ref<Listener> listener = makeRef<Listener>();
    std::function<Ref<QKLSyncConnectionPrototype>()> connect = [this] {
        return op->getLocalAccess()->getSyncConnection();
    };
    std::function<void(QKLOpRequestSyncHandlerPrototype&)> prepare = [](auto&) {};
};

TEST_F(Access, TheOutcomeOfASubRequestBecomesTheAnswer)
{
    const struct {
        std::string reply, answer;
    } cases[] = {
        {OK, "op(ok)"},
        {"<far><echo>" + error(6) + "</echo></far>", "op(ok)"},
        {"<far>" + error(5) + "</far>", "op(error:412)"},
        {OK + "<far>" + error(6) + "</far>", "op(error:6)"},
        {error(2), "op(error:2)"},
        {"<far><error/></far>", "op(error:1)"},
    };
    for (const auto& c : cases) {
        const auto sub = std::move(ask("<async/>").at(0));
        EXPECT_EQ(sub->flags(), Flag::More | Flag::WantsReply);
        EXPECT_EQ(sub->origin(), "op");

        const auto answers = deliver(replyTo(*sub, c.reply));
        EXPECT_EQ(outline(answers), c.answer) << c.reply;
        EXPECT_EQ(answers.at(0)->id(), "7");
        EXPECT_THAT(deliver(replyTo(*sub, c.reply)), IsEmpty()) << "answered twice";
    }
}

TEST_F(Access, ACommandThatAsksAndThenFailsOrIsHandedBackIsAnsweredOnce)
{
    std::vector<Ref<QKLAsyncConnectionPrototype>> connections;
    const auto askAll = [&](QKLMessageIterator* request) {
        for (const auto& connection : connections)
            connection->post(question(), makeRef<QKLOpRequestHandlerPrototype>(op, request->getMessage()));
        op->asyncCommand();
    };
    op->on("ask_and_fail", [&](auto* request, auto*) {
        askAll(request);
        throw std::runtime_error("boom");
    });
    op->on("ask_and_wait", [&](auto* request, auto*) {
        askAll(request);
        op->reportTimeout(request, 600);  // more than the request may have: it runs again
    });
    op->on("wait_and_ask", [&](auto* request, auto*) {
        op->reportTimeout(request, 600);
        askAll(request);
    });

    const struct {
        const char *command, *outline;
        std::size_t question;
    } cases[] = {{"<ask_and_fail/>", "far(echo) | op(error:1)", 0},
                 {"<ask_and_wait/>", "far(echo) | op(ask_and_wait)", 0},
                 {"<wait_and_ask/>", "op(wait_and_ask) | far(echo)", 1}};
    for (const auto& c : cases) {
        connections.clear();  // which closes the link of the case before
        posted();
        connections = {op->getLocalAccess()->getAsyncConnection(), op->getLocalAccess()->connectExclusiveAsync()};
        const auto connect = std::move(posted().at(0));

        const auto sent = ask(c.command, "flags='2' timeout='10'");
        ASSERT_EQ(outline(sent), c.outline);
        EXPECT_THAT(deliver(replyTo(*sent.at(c.question), OK)), IsEmpty()) << c.command << " answered twice";

        // The one on the link leaves once the link is made, and its answer finds nobody either.
        const auto onLink = deliver(replyTo(*connect, ACCEPTED, "director"));
        ASSERT_EQ(outline(onLink), "far(echo)");
        EXPECT_THAT(deliver(replyTo(*onLink[0], OK, "link")), IsEmpty()) << c.command << " answered twice";
    }
}

/// Fails after the commands of a request have run, when it is told to.
class FailsAfterwards : public Scripted<QKLOperatorAsyncPrototype> {
public:
    int postProcess(QKLMessageIterator* body, QKLMessageIterator* reply) override
    {
        if (fails)
            throw std::runtime_error("late");
        return Scripted::postProcess(body, reply);
    }

    bool fails = false;
};

TEST(AccessFailure, ARequestThatFailsAfterACommandHasAskedIsAnsweredOnce)
{
    OperatorBench<FailsAfterwards> bench;
    const auto& op = bench.op;
    op->initAll();
    op->on("async", [&](auto* request, auto*) {
        op->getLocalAccess()->getAsyncConnection()->post(
            question(), makeRef<QKLOpRequestHandlerPrototype>(op, request->getMessage()));
        op->asyncCommand();
    });
    for (const bool fails : {false, true}) {
        op->fails = fails;
        const auto sent = bench.ask("<async/>");
        ASSERT_EQ(outline(sent), fails ? "far(echo) | error:1" : "far(echo)");
        EXPECT_EQ(outline(bench.deliver(replyTo(*sent[0], OK))), fails ? "" : "op(ok)");
    }
}

TEST_F(Access, ACommandWhoseSubRequestCannotBePostedIsAnsweredOnceByThatFailure)
{
    const auto closed = op->getLocalAccess()->connectExclusiveAsync();
    closed->close();
    posted();
    const auto askClosed = [&](QKLMessageIterator* request) {
        EXPECT_EQ(closed->post(question(), makeRef<QKLOpRequestHandlerPrototype>(op, request->getMessage())), -1);
    };
    op->on("ask_and_fail", [&](auto* request, auto*) {
        askClosed(request);
        throw std::runtime_error("boom");
    });
    op->on("ask_and_answer", [&](auto* request, auto* reply) {
        askClosed(request);
        op->addOk(reply);
    });
    op->on("ask_and_wait", [&](auto* request, auto*) {
        askClosed(request);
        op->asyncCommand();
    });
    op->on("ask_and_hand_back", [&](auto* request, auto*) {
        askClosed(request);
        op->reportTimeout(request, 600);  // more than the request may have, which would run it again
    });
    op->on("hand_back_and_ask", [&](auto* request, auto*) {
        op->reportTimeout(request, 600);
        askClosed(request);
    });
    // Whether the request takes its answer in one reply or in several.
    for (const char* header : {"flags='2' timeout='10'", "flags='258' timeout='10'"}) {
        for (const char* command : {"<ask_and_fail/>", "<ask_and_answer/>", "<ask_and_wait/>", "<ask_and_hand_back/>"})
            EXPECT_EQ(outline(ask(command, header)), "op(error:312)") << command << ' ' << header;
        // It is answered when it runs again.
        EXPECT_EQ(outline(ask("<hand_back_and_ask/>", header)), "op(hand_back_and_ask)") << header;
    }
}

TEST_F(Access, ProgressIsPassedOnAndAnErrorInAnEarlierPartCounts)
{
    const auto sub = std::move(ask("<async/>", "flags='2' progress='1'").at(0));
    const auto report = std::move(deliver(replyTo(*sub, PROGRESS, "far", Flag::More)).at(0));
    EXPECT_EQ(report->id(), "7");
    EXPECT_EQ(valueAt(*report, "/data/progress/info/message"), "step");
    EXPECT_EQ(valueAt(*report, "/data/progress/percent"), "40");

    EXPECT_THAT(deliver(replyTo(*sub, "<far>" + error(6) + "</far>", "far", Flag::More)), IsEmpty());
    EXPECT_EQ(valueAt(*deliver(replyTo(*sub, OK)).at(0), "/data/op/error/message"), "why");
}

TEST_F(Access, ASubRequestAndItsHandlerRunUnderTheRequestersToken)
{
    op->on("listen", [&](auto*, auto*) { op->getLocalAccess()->getAsyncConnection()->post(question(), listener); });
    const auto sub = std::move(ask("<listen/>", "flags='2'", AS_ANN).at(0));
    EXPECT_EQ(valueAt(*sub, "/security_token"), "user:ann");
    deliver(replyTo(*sub, OK));
    EXPECT_EQ(listener->token.text(), "user:ann");
}

TEST_F(Access, ACancelGoesWhereTheRequestWentAndEndsItAtOnce)
{
    QKLMessageHolder request(question());
    request->root().setString("master", "dst/host");
    op->getLocalAccess()->getAsyncConnection()->post(request.release(), listener);
    listener->cancel();

    const auto sent = posted();
    EXPECT_EQ(valueAt(*sent.at(1), "/data/system/cancel/message_id"), sent[0]->id());
    EXPECT_EQ(valueAt(*sent[1], "/dst/host"), "master");
    deliver(replyTo(*sent[0], error(ErrorCode::Cancelled)));
    EXPECT_THAT(listener->heard, ElementsAre("311", "finish"));
}

TEST_F(Access, CancellingARequestReachesTheContextsOfItsCommands)
{
    const auto contextOf = [&](const std::string& id) {
        return makeRef<QKLOpRequestHandlerPrototype>(op, fromXml("<packet id='" + id + "'/>").get())->getContext();
    };
    const auto whole = contextOf("7"), command = contextOf("7/a"), other = contextOf("70");
    QKLRequestContextLocalPrototype::cancelTask("7");
    EXPECT_TRUE(whole->isCancelled() && command->isCancelled());
    EXPECT_FALSE(other->isCancelled());
}

TEST_F(Access, ADisconnectedOperatorForgetsItsSubRequestsAndRefusesNewOnes)
{
    const auto connection = op->getLocalAccess()->getAsyncConnection();
    connection->post(question(), listener);
    op->getLocalAccess()->connectExclusiveAsync()->post(question(), makeRef<Listener>());
    const auto sent = posted();

    op->disconnect(accesser);
    EXPECT_TRUE(op->getLocalAccess());
    deliver(replyTo(*sent.at(0), OK));
    EXPECT_THAT(listener->heard, IsEmpty());
    EXPECT_EQ(connection->post(question(), listener), -1);
    EXPECT_THAT(listener->heard, ElementsAre("312", "finish"));
}

TEST_F(Access, WhatArrivesWhileACommandWaitsIsHandledAfterIt)
{
    const auto earlier = std::move(ask("<async/>").at(0));
    willReceive("<unknown/>");
    accesser->arrivals.emplace_back([&] { return replyTo(*earlier, error(6)); });
    willReceive("<good/>");
    willReply(0, OK);
    EXPECT_EQ(outline(ask("<sync/>")), "far(echo) | op(ok) | op(error:401) | op(error:6) | op(ok)");
}

TEST_F(Access, WhatArrivesDuringAWaitOutsideACommandIsHandledOnTheNextPass)
{
    TestLoop loop;
    op->setEventLoop(loop, false);
    const auto first = connect(), second = connect();
    std::string firstID, secondID = "chosen";
    first->post(question(), firstID);
    second->post(question(), secondID);
    willReceive("<good/>");
    willReply(0, OK);
    willReply(1, OK);

    EXPECT_EQ(second->waitForMsg("chosen")->id(), "chosen");
    EXPECT_TRUE(first->waitForMsg(firstID)) << "the other connection has read it";
    EXPECT_FALSE(first->waitForMsg(firstID));
    posted();
    loop.settle();
    EXPECT_EQ(outline(posted()), "op(ok)");
}

TEST_F(Access, ASynchronousErrorIsFormattedWhateverItsRowExpects)
{
    const auto textFor = [&](int code) {
        willReply(0, error(code));
        return valueAt(*ask("<sync/>").back(), "/data/op/error/message");
    };
    EXPECT_EQ(textFor(5), "Error, writing socket: why.");
    EXPECT_EQ(textFor(ErrorCode::System), "System error 0: why");
    EXPECT_EQ(textFor(ErrorCode::OpenFile), "Error, opening file why: .");
    EXPECT_EQ(outline(ask("<sync/>")), "far(echo) | op(error:312)") << "nothing arrives any more";
}

TEST_F(Access, ASynchronousHandlerLetsOthersWriteTheOutcome)
{
    prepare = [](auto& handler) {
        handler.setErrorEvent([](auto* output, const auto&) { return output->newEmptyChild("failure"); });
        const auto context = makeRef<QKLRequestContextLocalPrototype>();
        context->setMsgWriter([](auto* output) { return output->newEmptyChild("result"); });
        handler.setContext(context);
    };
    willReply(0, OK);
    EXPECT_EQ(outline(ask("<sync/>")), "far(echo) | op(result)");
    willReply(0, error(6));
    EXPECT_EQ(outline(ask("<sync/>")), "far(echo) | op(failure)");
}

TEST_F(Access, TheSynchronousAccessAddressesItsAgentAndMutesProgress)
{
    const auto access = QKLOpSyncAccessPrototype::createInstance("master", op);
    std::string id;
    access->getSyncConnection()->post(question(), id);
    access->muteProgress(false);
    QKLMessageHolder addressed(question());
    addressed->root().append(Tag::Dst);
    access->getSyncConnection()->post(addressed.release(), id);

    const auto sent = posted();
    EXPECT_EQ(valueAt(*sent.at(0), "/dst/host"), "master");
    EXPECT_FALSE(sent[0]->wantsProgress());
    EXPECT_EQ(valueAt(*sent.at(1), "/dst/host"), "(missing)");
    EXPECT_TRUE(sent[1]->wantsProgress());
    EXPECT_DEATH(access->getAsyncConnection({}, {}), "only sync and not exclusive");
}

struct Exclusive : Access {
    /// As ann, opens a connection, posts one request on it and returns the connect request.
    QKLMessageHolder open()
    {
        const QKLTokenHolder ann(QKLToken(QKLSID::forUser("ann")));
        connection = op->getLocalAccess()->connectExclusiveAsync();
        QKLMessageHolder request(question());
        request->addSubscriptionName("second");
        request->root().setString("hint", "dst/host");
        connection->post(request.release(), listener);

        auto sent = posted();
        EXPECT_EQ(sent.size(), 1u) << "the request waits for the link";
        return std::move(sent.at(0));
    }

    /// The same, and has it accepted; returns the request.
    QKLMessageHolder establish() { return std::move(deliver(replyTo(*open(), ACCEPTED, "director")).at(0)); }

    Ref<QKLAsyncConnectionPrototype> connection;
};

TEST_F(Exclusive, LeadsWhereItIsTold)
{
    const auto agent = QKLEID::generate();
    const QKLConnectivityInfo endpoint("SSL", "there", 5);
    QKLConnectionInfo withLogin("SSL", "there", 5);
    withLogin.password = "secret";
    const auto access = QKLOpAccessAgentPrototype::createInstance({"agent", "stored"}, op, envCache());
    const auto peerOf = [&](const QKLEID& eid, const QKLConnectivityInfo* peer) {
        access->connectExclusiveAsync(eid, {}, nullptr, peer);
        const auto info = posted().at(0)->root().get<QKLConnectionInfo>("data/system/connect/connection_info").value();
        return formatText("%s %s %d %s", info.protocol, info.address, info.port, info.password);
    };
    EXPECT_EQ(peerOf({}, nullptr), "agent stored 0 ");
    EXPECT_EQ(peerOf(agent, nullptr), "agent " + agent.toString() + " 0 ");
    EXPECT_EQ(peerOf(agent, &endpoint), "SSL there 5 ");
    EXPECT_EQ(peerOf(agent, &withLogin), "SSL there 5 secret");
}

TEST_F(Exclusive, CarriesTargetsInsideDstAndClosesUnderTheOpenersToken)
{
    const auto request = establish();
    EXPECT_THAT(request->targets(), ElementsAre("link"));
    EXPECT_EQ(outline(*request->root().child(Tag::Dst)), "target target");
    EXPECT_EQ(valueAt(*request, "/security_token"), "user:ann");

    auto reply = replyTo(*request, OK, "link");
    reply->root().appendCopy(*request->root().child(Tag::Dst));
    deliver(std::move(reply));
    EXPECT_THAT(listener->heard, ElementsAre("ok", "finish"));
    EXPECT_THAT(listener->getReply()->targets(), ElementsAre("far", "second"));

    auto untargeted = makeRequest({}, {});
    untargeted->body().append("far/echo");
    ASSERT_EQ(connection->post(untargeted.release(), makeRef<Listener>()), 0);
    const auto later = posted();
    ASSERT_EQ(later.size(), 1u) << "a connected link sends at once";
    EXPECT_THAT(later[0]->targets(), ElementsAre("link"));
    EXPECT_FALSE(later[0]->root().contains(Tag::Dst));

    connection->close();
    connection->close();
    const auto closing = posted();
    ASSERT_EQ(outline(closing), "system(close(id))");
    EXPECT_EQ(closing[0]->id(), "0");
    EXPECT_EQ(valueAt(*closing[0], "/data/system/close/id"), "link");
    EXPECT_EQ(valueAt(*closing[0], "/security_token"), "user:ann");
}

TEST_F(Exclusive, ARefusalFailsTheWaitingRequests)
{
    for (const auto& refusal :
         {"<system>" + error(421) + "</system>", error(414), std::string("<system><id/></system>")}) {
        listener->heard.clear();
        EXPECT_EQ(outline(deliver(replyTo(*open(), refusal, "director"))), "system(close(id))");
        EXPECT_THAT(listener->heard, ElementsAre("312", "finish")) << refusal;
        EXPECT_FALSE(connection->isConnected());
    }
}

TEST_F(Exclusive, ADroppedLinkFailsTheWaitingRequestsHoweverItIsReported)
{
    deliver(replyTo(*establish(), error(ErrorCode::LinkClosed), "director"));
    EXPECT_THAT(std::exchange(listener->heard, {}), ElementsAre("312", "finish"));
    connection->close();
    posted();

    establish();
    deliver(fromXml("<packet><origin>link</origin><data><system><broadcast><disconnected/></broadcast></system></data>"
                    "</packet>"));
    EXPECT_THAT(listener->heard, ElementsAre("312", "finish"));
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(Exclusive, ALinkThatIsGivenUpWhileItIsMadeIsClosedOnceItHasAName)
{
    const auto connect = open();
    connection->close();
    posted();
    const auto sent = deliver(replyTo(*connect, ACCEPTED, "director"));
    ASSERT_EQ(outline(sent), "system(close(id))");
    EXPECT_EQ(valueAt(*sent[0], "/data/system/close/id"), "link");
}

TEST_F(Exclusive, ACommandCanWaitOnOne)
{
    connect = [&] { return op->getLocalAccess()->connectExclusiveSync(); };
    willReceive("<unknown/>");
    willReply(0, ACCEPTED, "director");
    willReply(1, OK, "link");
    EXPECT_EQ(outline(ask("<sync/>")), "system(connect(connection_info(address protocol))) | far(echo) | "
                                       "system(close(id)) | op(ok) | op(error:401)");

    willReply(0, error(414), "director");
    EXPECT_EQ(valueAt(*ask("<sync/>").back(), "/data/op/error/code"), "312");

    // Also one that has handed its request back to run again with more time.
    int outcome = -1;
    op->on("wait_and_sync", [&](auto* request, auto* reply) {
        op->reportTimeout(request, 600);
        outcome = connect()->call(question(), makeRef<QKLOpRequestSyncHandlerPrototype>(request, reply, op, QKLErrors));
    });
    willReply(1, ACCEPTED, "director");
    willReply(2, OK, "link");
    EXPECT_EQ(outline(ask("<wait_and_sync/>", "flags='2' timeout='10'")),
              "op(wait_and_sync) | system(connect(connection_info(address protocol))) | far(echo) | system(close(id))");
    EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace QKL::Test
