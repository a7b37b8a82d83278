#include "ConnectionFixture.h"
#include "support/LogCapture.h"

namespace QKL::Test {
namespace {

using Login = ConnectionTest;

const std::string UNAUTHORIZED = "Unauthorized request.";
const std::string GET_REALMS = systemData("<get_realms/>");
const std::string MEBIBYTE(1 << 20, 'x');

std::string error(int code, const std::string& text)
{
    return element("error", element("code", std::to_string(code)) + element("message", text));
}

TEST_F(Login, NetworkClientIsGreetedAndGetsItsTokenFromTheSessionManager)
{
    const LogCapture log(LogLevel::Dump);
    const auto greeting = connect();
    EXPECT_EQ(greeting->destination(), "agent");
    EXPECT_EQ(valueAt(*greeting, "/data/eid"), OWN_EID);

    write(packet("in", "<origin>a</origin><security_token>role:4</security_token>" +
                           systemData("<login><name>ann</name><password>secret</password><peer_address>::1"
                                      "</peer_address><peer_address>::1</peer_address></login>")));
    const auto request = atOwner();
    EXPECT_EQ(request->destination(), "sessionm");
    EXPECT_EQ(request->priority(), Priority::Session);
    EXPECT_EQ(request->root().values(Tag::Origin), std::vector<std::string>{"client"});
    EXPECT_EQ(request->root().values(Tag::SecurityToken), std::vector<std::string>{"role:8 role:0"});
    const auto login = request->root().child("data/sessionm/login").value();
    EXPECT_EQ(login.value(Tag::Password), "secret");
    EXPECT_EQ(login.values(Tag::PeerAddress), std::vector<std::string>{"192.0.2.7"});

    // Progress is no answer, and the session may also come as a record.
    answer(*request, "director", "<progress/>", "flags='1'");
    answer(*request, "sessionm", "<sessionm><session><id>" + makeSession("user:ann") + "</id></session></sessionm>");
    const auto reply = atClient();
    EXPECT_EQ(reply->id(), "in");
    EXPECT_EQ(valueAt(*reply, "/data/system/session_token"), "user:ann");

    advance(1h);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(inbox.empty());
    EXPECT_TRUE(log.contains("from client"));
    EXPECT_FALSE(log.contains("secret"));
}

TEST_F(Login, LocalClientsFirstRequestLogsItInAndThenRunsLikeAnyOther)
{
    connect(Kind::Local);
    write(packet("first", "<security_token>user:bob</security_token>" + ECHO_REQUEST + element("padding", MEBIBYTE),
                 "priority='1000'"));
    const auto request = atOwner();
    EXPECT_EQ(valueAt(*request, "/security_token"), "role:8 role:0 role:6");
    EXPECT_EQ(valueAt(*request, "/data/sessionm/login"), "");

    grant(*request, makeSession("user:local role:1"));
    const auto first = atOwner();
    EXPECT_EQ(first->id(), "first");
    EXPECT_EQ(first->priority(), 3000);
    EXPECT_EQ(valueAt(*first, "/security_token"), "user:bob");
    EXPECT_TRUE(inbox.empty());
}

TEST_F(Login, FirstPacketThatIsNoLoginEndsTheConnection)
{
    for (const auto& elements : {ECHO_REQUEST, systemData("<ping/>"), "<target>sessionm</target>" + LOGIN}) {
        SCOPED_TRACE(elements);
        connect();
        write(packet("1", elements) + '\0' + packet("2", LOGIN));
        expectRefusal("1", "414", UNAUTHORIZED);
    }
}

TEST_F(Login, AnswerWithoutAUsableSessionEndsTheConnection)
{
    const auto granted = [](const std::string& id) { return element("sessionm", element("session_id", id)); };
    const std::string temporary = makeSession("user:ann", QKLSessionID::generate(0).text());
    const std::string withoutFile = makeSession("user:ann");
    removeFile(root / "clients/" + withoutFile + "/.session");

    const struct {
        std::string origin, data, reason;
    } cases[] = {
        {"sessionm", element("sessionm", error(414, "Wrong password")), "Wrong password"},
        {"director", error(2, "Target sessionm is not found."), "Target sessionm is not found."},
        {"sample", granted(makeSession("role:4")), "invalid session"},
        {"sessionm", granted(temporary), "invalid session"},
        {"sessionm", granted(withoutFile), "invalid session"},
        {"sessionm", granted(QKLSessionID::generate(QKLSessionID::PERMANENT).text()), "invalid session"},
        {"sessionm", granted(""), "invalid session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        connect();
        write(packet("in", LOGIN) + '\0' + packet("parked", ECHO_REQUEST));
        answer(*atOwner(), c.origin, c.data);
        expectRefusal("in", "404", "System errors : " + c.reason);
    }
}

TEST_F(Login, LocalClientWithoutASessionGetsAnAnswerToEachPacketButNoSecondAttempt)
{
    connect(Kind::Local);
    write(packet("1", ECHO_REQUEST) + '\0' + packet("2", ECHO_REQUEST));
    const auto request = atOwner();
    answer(*request, "director", error(306, "The queue is full"));
    answer(*request, "director", error(305, "Busy"));
    expectUnauthorized("1");
    expectUnauthorized("2");

    write(packet("3", ECHO_REQUEST));
    expectRefusal("3", "414", UNAUTHORIZED);
}

TEST_F(Login, SilentClientIsClosedAfterTheLoginTimeout)
{
    const struct {
        std::string timeouts;
        std::chrono::seconds limit;
    } cases[] = {{"", 30s}, {element("login_timeout", "10"), 10s}, {element("login_timeout", "soon"), 30s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeouts);
        configure(element("timeouts", c.timeouts));
        connect();
        advance(c.limit - 2s);
        EXPECT_FALSE(closed);
        advance(2s);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(owner->disconnected);
    }
}

TEST_F(Login, RefusedClientCannotKeepItsConnectionByNotReading)
{
    connect();
    clientReads = false;
    write(packet(MEBIBYTE.substr(1000), GET_REALMS));
    write(packet("2", GET_REALMS));
    advance(3s);
    EXPECT_FALSE(owner->disconnected);
    advance(30s);
    EXPECT_TRUE(owner->disconnected);
}

TEST_F(Login, RealmsAreListedOnceBeforeTheLoginAndFreelyAfterIt)
{
    connect();
    write(packet("1", GET_REALMS));
    EXPECT_TRUE(atClient()->root().contains("data/system/realms/realm/name"));
    write(packet("2", GET_REALMS));
    expectRefusal("2", "414", UNAUTHORIZED);

    logIn("user:ann");
    for (int round = 0; round < 3; ++round) {
        write(packet("1", GET_REALMS));
        EXPECT_TRUE(atClient()->root().contains("data/system/realms/realm/name"));
    }
}

TEST_F(Login, BurstBehindALoginWaitsInTheSocketAndArrivesWholeAndInOrder)
{
    constexpr int COUNT = 500;
    const LogCapture log(LogLevel::Info);
    connect();
    std::string burst = packet("in", LOGIN) + '\0';
    for (int i = 0; i < COUNT; ++i)
        burst += packet("n" + std::to_string(i), ECHO_REQUEST, "priority='-1000'") + '\0';
    writeBytes(burst);
    EXPECT_TRUE(log.contains("Queue message n30\n"));
    EXPECT_FALSE(log.contains("Queue message n31\n"));

    grant(*atOwner(), makeSession("user:ann"));
    EXPECT_EQ(atClient()->id(), "in");
    EXPECT_TRUE(inbox.empty());
    ASSERT_EQ(owner->received.size(), COUNT);
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(owner->received[i]->id(), "n" + std::to_string(i));
        EXPECT_EQ(owner->received[i]->priority(), -3000);
    }
}

TEST_F(Login, LargePacketClosesBeforeTheLoginAndWaitsDuringIt)
{
    const std::string large = packet("large", ECHO_REQUEST + element("padding", MEBIBYTE + MEBIBYTE));
    connect();
    write(large);
    EXPECT_TRUE(closed);

    connect();
    write(packet("in", LOGIN) + '\0' + large);
    EXPECT_GT(unsentBytes(), 0u);
    grant(*atOwner(), makeSession("user:ann"));
    EXPECT_EQ(atOwner()->id(), "large");
}

TEST_F(Login, NothingBehindAParkedUploadIsReadUntilItsTurn)
{
    const LogCapture log(LogLevel::Info);
    connect(Kind::Local);
    write(packet("1", "<target>sample</target><data><write/></data>") + '\0' + packet("2", ECHO_REQUEST));
    EXPECT_FALSE(log.contains("Queue message 2"));

    grant(*atOwner(), makeSession("user:local role:1"));
    EXPECT_EQ(atOwner()->id(), "1");
    EXPECT_EQ(atOwner()->id(), "2");
}

TEST_F(Login, GeneratedPasswordComesOnlyFromTheSessionManager)
{
    const std::string generate = packet("gen", systemData("<generate_pass><eid>" + OWN_EID + "</eid></generate_pass>"));
    const std::string record = "<sessionm><login_record><password>made</password></login_record></sessionm>";
    const auto session = logIn("user:ann right:5");

    write(generate);
    const auto request = atOwner();
    EXPECT_EQ(valueAt(*request, "/security_token"), "user:ann right:5 role:0");
    EXPECT_EQ(valueAt(*request, "/data/sessionm/duplicate_session/session_id"), session);
    EXPECT_EQ(valueAt(*request, "/data/sessionm/duplicate_session/eid"), OWN_EID);
    answer(*request, "sessionm", record);
    const auto reply = atClient();
    EXPECT_EQ(reply->id(), "gen");
    EXPECT_EQ(valueAt(*reply, "/data/system/login_record/password"), "made");

    write(generate);
    answer(*atOwner(), "sample", record);
    expectRefusal("gen", "404", "System errors : invalid session");
}

}  // namespace
}  // namespace QKL::Test
