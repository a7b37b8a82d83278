// Synchronous and asynchronous connections as a client has them, over a socket.
#include "PipeFixture.h"
#include "QKLConnection/QKLSyncConnection.h"
#include "QKLRequest/QKLRequestHandler.h"

namespace QKL::Test {
namespace {

// Writes down each callback as a word, and an error as its code, so that a test can compare the
// whole sequence.
struct Listener : QKLRequestHandlerPrototype {
    void handleStart() override { heard.emplace_back("start"); }
    void handlePart(const QKLMessage&) override { heard.emplace_back("part"); }
    void handleOk() override { heard.emplace_back("ok"); }
    void handleError(const QKLRequestErrorData& error) override { heard.push_back(std::to_string(error.code)); }
    void handleFinish() override { heard.emplace_back("finish"); }

    Texts heard;
};

// Two connected ends: the connection under test uses the client's, while the test plays the server
// by hand. The constructor uses EXPECT because the ASSERT macros of GoogleTest cannot be used in
// one.
struct Connections : testing::Test {
    Connections()
    {
        QKLHandlePtr near, far;
        EXPECT_EQ(QKLIOPipePrototype::createPipes(near, far), 0);
        client->attach(near, near);
        server->attach(far, far);
    }

    void answer(const std::string& header, const std::string& root = {}) const
    {
        EXPECT_EQ(server->writeMessage(fromXml("<packet " + header + ">" + root + "</packet>").release()), 0);
    }

    TestLoop loop;
    End client, server;
    const Ref<Listener> first = makeRef<Listener>(), second = makeRef<Listener>();
};

TEST_F(Connections, AnAsynchronousOneEndsEachRequestOnceAndOwnsItsPipeUntilThen)
{
    client.start(loop);
    {
        // The block drops the test's own reference while request 1 is still open. The connection
        // must live on until that request ends and only then close the pipe it owns.
        const auto connection = makeRef<QKLAsyncConnectionPrototype>(client.pipe, PipeUse::Owned);
        connection->post(packet("1"), first);
        connection->post(packet("2"), second);
        // Ends request 2 with an error at once. The answer to it that arrives later must not reach
        // the listener again.
        connection->forgetMsg("2", ETIMEDOUT);
    }
    // The flag makes this answer a part, so request 1 stays open until the unflagged answer with
    // the same ID.
    answer("id='1' flags='1'");
    answer("id='2'");
    answer("id='1'");
    ASSERT_TRUE(loop.runUntil([&] { return client.hasClosed(); }));
    EXPECT_THAT(first->heard, ElementsAre("start", "part", "ok", "finish"));
    EXPECT_THAT(second->heard, ElementsAre("start", "307", "finish"));
}

TEST_F(Connections, ASynchronousOneSortsWhatItReadsAndFailsWithItsPipe)
{
    const auto connection = makeRef<QKLPipeSyncConnectionPrototype>(client.pipe);
    connection->subscribe("news");
    std::string id = "1";
    connection->post(packet(""), id);
    // Everything is written before the client reads, so the call for "2" has to read past three
    // other packets. It keeps the event and the answer to "1" for the waits below and leaves the
    // stray one to the listener of the pipe.
    answer("id='event' flags='32'", "<target>news</target>");
    answer("id='stray'");
    answer("id='1'");
    answer("id='2'");

    EXPECT_EQ(connection->call(packet("2"), first), 0);
    EXPECT_EQ(connection->waitForMsg("1")->id(), "1");
    EXPECT_EQ(connection->waitForMsg()->id(), "event");
    EXPECT_THAT(client.heard->ids, ElementsAre("stray"));
    // The request was posted without an ID, and this shows that it was sent under the one passed
    // beside it.
    EXPECT_EQ(readID(*server.pipe), "1");

    server->forceClose();
    // Even on a closed pipe the listener hears a start and a finish, with the error between them.
    EXPECT_EQ(connection->call(packet("3"), second), -1);
    EXPECT_THAT(first->heard, ElementsAre("start", "ok", "finish"));
    EXPECT_THAT(second->heard, ElementsAre("start", "312", "finish"));
}

}  // namespace
}  // namespace QKL::Test
