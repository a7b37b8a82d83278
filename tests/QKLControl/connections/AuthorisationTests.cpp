/*
 * Logs a client in under a chosen security token, lets it write packets, and checks whether the
 * connection passes them to the owner or answers 414. The tests look at the token, session,
 * origin, flags and priority that the request carries when it reaches the owner. Both atOwner()
 * and expectUnauthorized() take the oldest message of a queue, so a test has to take the outcome
 * of one packet before it judges the next. Session tokens live in files below the test root, which
 * makeSession() writes and the connection reads.
 */
#include "ConnectionFixture.h"
#include "QKLEnvironment/QKLEnvCache.h"

namespace QKL::Test {
namespace {

using Authorisation = ConnectionTest;
using Texts = std::vector<std::string>;

const std::string PEER = "00000000-0000-4000-8000-000000000002";
const std::string CHILD = "00000000-0000-4000-8000-000000000003";     // of the peer
const std::string STRANGER = "00000000-0000-4000-8000-000000000004";  // of another agent
const std::string UNKNOWN = "00000000-0000-4000-8000-000000000005";

const std::string USER = "user:ann";
const std::string ROOT = "user:root role:1";
const std::string AGENT = "env:4:" + PEER + ":0 role:5:" + PEER;
// Never sent as a token; the case loop compares with it to choose between expectUnauthorized() and
// a look at the owner's request.
const std::string REFUSED = "(refused)";

// Gives one entry of a token: principal(1, CHILD) is "env:1:" followed by the EID of CHILD and
// ":0".
std::string principal(int type, const std::string& eid)
{
    return "env:" + std::to_string(type) + ":" + eid + ":0";
}

TEST_F(Authorisation, PresentedTokenIsAcceptedRebuiltOrRefused)
{
    // CHILD is stored below PEER and STRANGER below this agent itself. UNKNOWN is left out of the
    // cache on purpose, so that the last but one case meets an EID with no known parent.
    for (const auto& [eid, parent] : {std::pair(CHILD, PEER), std::pair(STRANGER, OWN_EID)}) {
        QKLEnv environment;
        environment.eid = QKLEID(eid);
        environment.parent = QKLEID(parent);
        envCache()->put(environment);
    }
    const std::string user = principal(1, CHILD), group = principal(2, CHILD), admin = principal(3, CHILD);

    // Columns are the token of the session, the token in the packet and the token that the owner
    // must see. Accepted is not always unchanged: the agent that presents the user entry with
    // "right:7 role:9" gets user, user, group and role:9, so the loose right is dropped and the
    // entries are rebuilt. With role:10 the rebuilt list has group and admin instead, and a
    // presented role:1 disappears.
    const struct {
        std::string session, presented, effective;
    } cases[] = {
        {"user:ann right:112", "user:bob role:1", "user:bob role:1"},
        {ROOT, "user:bob", "user:bob"},
        {ROOT, "no token", REFUSED},
        {USER, "role:4", REFUSED},
        // A client needs the role itself, in the same environment.
        {USER, admin + " role:10", REFUSED},
        {"user:ann role:10", admin + " role:10", REFUSED},
        {"user:ann role:10:" + STRANGER, admin + " role:10", REFUSED},
        {"user:ann role:9:" + CHILD, admin + " role:10", REFUSED},
        {"user:ann role:10:" + CHILD, admin + " role:1 role:10", admin + " " + group + " " + admin + " role:10"},
        {user + " role:9", group + " role:9", group + " " + group + " role:9"},
        // An agent speaks for its own children.
        {AGENT, user + " right:7 role:9", user + " " + user + " " + group + " role:9"},
        {AGENT, user + " role:10", REFUSED},
        {AGENT, user + " role:10 role:9", REFUSED},
        {AGENT, admin + " role:9", REFUSED},
        {AGENT, admin, REFUSED},
        {AGENT, "user:bob role:9", REFUSED},
        {AGENT, principal(1, STRANGER) + " role:9", REFUSED},
        {AGENT, principal(1, UNKNOWN) + " role:9", REFUSED},
        {"user:agent role:5", user + " role:9", REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session + " presents " + c.presented);
        // A new connection for each case, so that no token or refusal carries over from the one
        // before.
        logIn(c.session);
        write(packet("1", element("security_token", c.presented) + ECHO_REQUEST));
        if (c.effective == REFUSED)
            expectUnauthorized("1");
        else
            EXPECT_EQ(atOwner()->root().values(Tag::SecurityToken), Texts{c.effective});
    }
}

// Comparisons use the full list of values of a tag, not just the first, so a second copy that
// slipped past the check would make the test fail.
TEST_F(Authorisation, RepeatedElementsSmuggleNothingIn)
{
    // This session really exists on disk, so its absence from the request comes from the
    // connection's choice and not from a failed lookup.
    const std::string other = makeSession(ROOT);
    const std::string own = logIn(USER);
    const struct {
        std::string elements;
        Texts sessions;
    } cases[] = {
        {"<origin>sessionm</origin><origin>sessionm</origin>", {}},
        {"<security_token>unreadable</security_token><security_token>role:4</security_token>", {}},
        {"<session/>", {}},
        {"<session><id>" + other + "</id></session>" + element("session", other), {}},
        {element("session", own) + "<session/>" + element("session", other), {own}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        // Written out by hand because packet() would set version 40500.
        write("<packet id='1' version='30000'>" + c.elements + ECHO_REQUEST + "</packet>");
        const auto request = atOwner();
        // The origin is the ID that connect() gave the accesser, whatever the client claimed.
        EXPECT_EQ(request->root().values(Tag::Origin), Texts{"client"});
        EXPECT_EQ(request->root().values(Tag::SecurityToken), Texts{USER});
        EXPECT_EQ(request->root().values(Tag::Session), c.sessions);
    }
}

TEST_F(Authorisation, NameInPlaceOfAnIdIsTheSameElement)
{
    logIn(USER);
    // [id, nine times nil, [["security_token", "role:4"], ["target", "sample"]]]
    const std::string body =
        "\x9b\xa1x" + std::string(9, '\xc0') + "\x92\x92\xaesecurity_token\xa6role:4\x92\xa6target\xa6sample";
    // The explicit 4 keeps the zero bytes, at which a string made from the bare literal would end.
    // The length goes into a single byte, which is enough for this body of 51 bytes but not for
    // one above 255. writeBytes() is used because write() would add a zero byte behind the
    // message.
    writeBytes(std::string("\xc1\0\0\0", 4) + static_cast<char>(body.size()) + body);
    expectUnauthorized("x");
}

// A right:112 is enough to present another token in the first test, but not for any of these three
// packets. All three go over one connection, which works because a 414 leaves it open.
TEST_F(Authorisation, OnlyAgentsAndFullAccessMayNameAnotherSessionOrPoseAsOperators)
{
    const std::string other = makeSession("user:bob");
    const std::string packets[] = {
        packet("1", element("session", other) + ECHO_REQUEST),
        packet("1", "<target>qkclient2</target><target>startup_subscription</target><data/>", "flags='32'"),
        packet("1", "<dst/><dst><index>1</index></dst>" + ECHO_REQUEST),
    };
    for (const auto& token : {USER, std::string("user:ann right:112"), ROOT, AGENT}) {
        logIn(token);
        for (const auto& sent : packets) {
            SCOPED_TRACE(token + " sends " + sent);
            write(sent);
            // Only the packet that names the other session takes on that session's token,
            // "user:bob"; the other two keep the token of the login.
            if (token == ROOT || token == AGENT)
                EXPECT_EQ(valueAt(*atOwner(), "/security_token"), sent == packets[0] ? "user:bob" : token);
            else
                expectUnauthorized("1");
        }
    }
}

TEST_F(Authorisation, StartupEventThatArrivesDuringAnAgentsLoginKeepsItsFlags)
{
    connect();
    // Both packets go out in one write, so the event is already waiting when the login is still
    // unanswered. The first atOwner() below gets the login, and the second gets the event once the
    // session is granted.
    write(packet("in", LOGIN) + '\0' + packet("up", "<target>startup_subscription</target><data/>", "flags='32'"));
    grant(*atOwner(), makeSession(AGENT));
    // Equality also shows that the request bit 2, which an ordinary client's packet gets, was not
    // added.
    EXPECT_EQ(atOwner()->flags(), Flag::Event);
}

TEST_F(Authorisation, UnknownSessionIsLookedUpOnceForAllThatWait)
{
    const std::string wanted = QKLSessionID::generate(QKLSessionID::PERMANENT).text();
    const std::string named = element("session", wanted) + ECHO_REQUEST;
    logIn(AGENT);

    // The failing round has to come first: makeSession() leaves a file behind, and a session with
    // a file is found without asking the owner. The second round also shows that a failed lookup
    // is not remembered, as the owner is asked again.
    for (const bool found : {false, true}) {
        write(packet("1", named) + '\0' + packet("2", named));
        const auto request = atOwner();
        // The second packet waits for the same answer and must not send a lookup of its own.
        EXPECT_TRUE(owner->received.empty());
        EXPECT_EQ(valueAt(*request, "/data/sessionm/get_session/session_id"), wanted);
        // The lookup carries its own token and not the one of the agent that caused it.
        EXPECT_EQ(valueAt(*request, "/security_token"), "role:4");

        grant(*request, found ? makeSession("user:bob", wanted) : wanted);
        for (const char* id : {"1", "2"}) {
            if (found)
                EXPECT_EQ(valueAt(*atOwner(), "/security_token"), "user:bob");
            else
                expectUnauthorized(id);
        }
    }
}

TEST_F(Authorisation, SessionThatLeadsOutOfItsFolderOrIsGoneIsRefused)
{
    // A bait: if "../etc" were followed out of the session folders, it would find a valid token
    // here and the request would pass.
    root.write("etc/.session", "<data><session_token>role:4</session_token></data>");
    // ROOT may name other sessions, so the refusals below are due to the name alone.
    const std::string own = logIn(ROOT);
    for (const char* id : {"../etc", "..\\etc", "..", "."}) {
        write(packet(id, element("session", id) + ECHO_REQUEST));
        expectUnauthorized(id);
    }
    // Two dots that lead nowhere are a name like any other, which the session manager is asked about.
    write(packet("dots", element("session", "a..b") + ECHO_REQUEST));
    EXPECT_EQ(valueAt(*atOwner(), "/data/sessionm/get_session/session_id"), "a..b");
    EXPECT_TRUE(inbox.empty());

    write(packet("0", ECHO_REQUEST));
    EXPECT_EQ(atOwner()->id(), "0");
    // The same connection passed a request a moment ago, so the refusal that follows shows that an
    // open connection does not live on a remembered token.
    QKLInstanceFolders::getClient(own).remove();
    write(packet("1", ECHO_REQUEST));
    expectUnauthorized("1");
}

TEST_F(Authorisation, MasterRefusesAnAgentWithoutAnEID)
{
    // Has to precede logIn(), since connect() hands the current configuration to the owner that it
    // makes.
    configure(element("master", OWN_EID));
    logIn("user:agent role:5");
    write(packet("1", ECHO_REQUEST));
    expectUnauthorized("1");
}

// Bit 1 is cleared, bit 2 is set and other bits stay: 9 is 8 + 1 and becomes 8 + 2 = 10.
// Priorities between -999 and 999 stay, and those beyond move outward to 3000 or 5000 with their
// sign, so -1000 gives -3000, -3001 gives -5000, and 7000 is cut to 5000.
TEST_F(Authorisation, HeaderOfAClientsPacketIsThatOfAnOrdinaryRequest)
{
    logIn(USER);
    const struct {
        int flags, priority, newFlags, newPriority;
    } cases[] = {{0, -10000, 2, -5000}, {1, -3001, 2, -5000}, {3, -1000, 2, -3000}, {2, -999, 2, -999},
                 {256, 999, 258, 999},  {9, 1000, 10, 3000},  {2, 7000, 2, 5000}};
    for (const auto& c : cases) {
        write(packet("1", ECHO_REQUEST, formatText("flags='%d' priority='%d'", c.flags, c.priority)));
        const auto request = atOwner();
        EXPECT_EQ(request->flags(), c.newFlags);
        EXPECT_EQ(request->priority(), c.newPriority);
    }
}

TEST_F(Authorisation, OldClientIsAnsweredInTextButALinkThatCarriesItsRequestIsNot)
{
    const struct {
        std::string token;
        int version;
        WireForm form;
    } cases[] = {
        {USER, Version::Framing, WireForm::Binary}, {USER, 20501, WireForm::Text}, {AGENT, 20501, WireForm::Binary}};
    for (const auto& c : cases) {
        logIn(c.token);
        // Each request is sent in binary form, so the form of the reply follows from the version
        // and the token. The test plays no owner here: the answer comes without a deliver().
        const auto request = fromXml(packet("1", systemData("<get_realms/>")));
        request->setVersion(c.version);
        std::string bytes;
        request->serialize(bytes, WireForm::Binary);
        writeBytes(bytes);
        EXPECT_EQ(atClient()->version(), c.version);
        EXPECT_EQ(lastForm, c.form) << c.token << ' ' << c.version;
    }
}

}  // namespace
}  // namespace QKL::Test
