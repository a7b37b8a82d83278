/*
 * Sends XML packets through a director by way of probes that act as clients and links, and checks
 * who receives them, which error codes come back and what the director reports of progress,
 * failures and departures. The helpers at the top build routing elements as strings, which the
 * tests join in front of a data section and pass to ask, tell or command. The fixture tests first
 * call start(), then add probes and subscriptions, since the director has to know these before the
 * packet comes. Tests that loop over cases empty the probes with take() so that leftovers do not
 * count for the next row.
 */
#include "DirectorFixture.h"

namespace QKL::Test {
namespace {

using Routing = DirectorFixture;
using Reports = DirectorFixture;

const std::string MASTER = eid('a');
const std::string PEER = eid('b');

std::string to(const std::string& target)
{
    return element("target", target);
}

std::string onHost(const std::string& host)
{
    return element("dst", element("host", host));
}

std::string as(const std::string& token)
{
    return element("security_token", token);
}

std::string route(const std::string& agent, const std::string& address)
{
    return element("route", element("eid", agent) + element("address", address));
}

std::string subscription(const std::string& name)
{
    return element("subscribe", element("name", name));
}

// Puts the entry straight into the environment cache that the director consults, so no real
// environment has to exist. An empty parent makes a root of the tree.
void putEnvironment(char digit, const std::string& parent, QKLEnv::State state = QKLEnv::State::Running)
{
    QKLEnv environment;
    environment.eid = QKLEID(eid(digit));
    environment.parent = QKLEID(parent);
    environment.state = state;
    envCache()->put(environment);
}

const std::string PING = "<data><system><ping/></system></data>";

TEST_F(Routing, EachRecipientGetsOneCopyAndEachUnknownTargetOneError)
{
    start();
    const auto first = add("first");
    const auto second = add("second");
    // Two subscriptions to one name under different tokens make this probe reachable twice through
    // "news", and it must still get a single copy.
    second->command(subscription("news"));
    second->command(subscription("news"), as("user:ann"));

    client->ask(to("first") + to("lost") + to("") + to("news") + to("director") + to("first") + to("gone") + PING,
                R"(flags="2" version="30000")");

    ASSERT_EQ(first->received.size(), 1u);
    EXPECT_EQ(valueAt(*first->received[0], "/src/source_director"), "director");
    EXPECT_EQ(second->received.size(), 1u);
    // Seven targets lead to three replies: 0 for the ping that the director runs itself, then 2
    // for "lost" and 2 for "gone". The empty target adds no error beside the real ones, and naming
    // "first" again adds neither a copy nor an error.
    ASSERT_EQ(codes(client->received), (Codes{0, 2, 2}));
    EXPECT_EQ(valueAt(*client->received[2], "/data/error/message"), "Target gone is not found. ");
    // The error reply is stamped with the current version, whatever version the request's header
    // gave.
    EXPECT_EQ(client->received[2]->version(), Version::Current);
}

TEST_F(Routing, ARecipientNamedAgainAfterManyOthersStillGetsOneCopy)
{
    start();
    std::vector<Ref<Probe>> recipients;
    std::string targets;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        recipients.push_back(add(id));
        targets += to(id);
    }
    recipients.back()->command(subscription("news"));

    // Fourteen targets name six probes: "f" is meant four times, twice by its id and twice through
    // "news", and the others twice each. A check for duplicates that looks only at the last few
    // recipients would fail here.
    client->ask(targets + to("news") + targets + to("news"));

    for (const auto& recipient : recipients)
        EXPECT_EQ(recipient->received.size(), 1u) << recipient->getID();
    EXPECT_TRUE(client->received.empty());
}

// NameOrder has to agree with std::less on string views, which compares bytes as unsigned char:
// "qkclient10-a" comes before "qkclient2-a" because '1' < '2', a prefix comes before the longer
// name, and the bytes from 0xC3 on come after "~". The names are all different, so an unstable
// sort has one possible result.
TEST(NameOrder, IsTheOrderOfTheBytes)
{
    std::vector<std::string_view> names = {
        "qkclient2-a", "sample",      "",         "qkclient10-a", "s", "system",  "\xC3\xA9t\xC3\xA9",
        "Sample",      "qkclient1-a", "sessionm", "samples",      "~", "qkclient"};
    auto expected = names;
    std::ranges::sort(expected, std::less<>());
    std::ranges::sort(names, NameOrder());
    EXPECT_EQ(names, expected);
}

TEST_F(Routing, TheSourceSectionNamesTheFirstDirectorThatRoutedTheRequest)
{
    start();
    const auto here = add("here");
    // The rows have no source section, one without a director, and one that already names a
    // director. The first two get "director" filled in; the third keeps "other", since that one
    // routed the request earlier.
    const struct {
        std::string source;
        std::string director;
    } cases[] = {
        {"", "director"},
        {element("src", element("target", "a")), "director"},
        {element("src", element("source_director", "other")), "other"},
    };
    for (const auto& c : cases) {
        client->ask(c.source + onHost("local") + to("here") + "<data/>");
        const auto received = here->take();
        ASSERT_EQ(received.size(), 1u) << c.source;
        EXPECT_EQ(valueAt(*received[0], "/src/source_director"), c.director) << c.source;
        // The director's name has to go into the section that is there; a second src beside it
        // would leave two sources in one packet.
        EXPECT_EQ(received[0]->root().children(Tag::Src).count(), 1u) << c.source;
    }
}

TEST_F(Routing, ARequestIsAnsweredWhenItCannotBeDelivered)
{
    start();
    add("busy")->refuses = true;
    const auto listener = add("listener");
    listener->command(subscription("news"));

    // In turn: a recipient that refuses the message (305), nothing but an empty target (2), a
    // token that cannot be read (414), and a subscription name in a request whose source host is
    // another agent (2), although the listener has subscribed to that name.
    const struct {
        std::string routing;
        int code;
    } cases[] = {
        {to("busy"), 305},
        {to(""), 2},
        {to("listener") + as("not a token"), 414},
        {to("news") + element("src", element("host", PEER)), 2},
    };
    for (const auto& c : cases) {
        client->ask(c.routing + "<data/>");
        EXPECT_EQ(codes(client->take()), Codes{c.code}) << c.routing;
        // The same routing as a one-way message: nobody waits for an answer, so no error reply may
        // come back.
        client->tell(c.routing + "<data/>");
        EXPECT_THAT(client->take(), IsEmpty()) << c.routing;
    }
    EXPECT_THAT(listener->received, IsEmpty());
}

TEST_F(Routing, TheDestinationDecidesWhichAgentGetsTheRequest)
{
    // The route to eid('c') has the address "local", so a request for that agent stays here
    // although its eid is not OWN.
    start(configuration(element("master", MASTER) +
                        element("routes", route(MASTER, "m.test") + route(PEER, "p.test") + route(eid('c'), "local"))));
    using State = QKLEnv::State;
    // Environments 2 to 5 are children of this agent in different states. 7 lies below 6, which
    // lies below PEER. 8 and 9 are each other's parent, so a walk up from either meets no root.
    // 'd' is a root without a route.
    putEnvironment('2', OWN);
    putEnvironment('3', OWN, State::Stopped);
    putEnvironment('4', OWN, State::Starting);
    putEnvironment('5', OWN, State::Repairing);
    putEnvironment('b', "");
    putEnvironment('6', PEER);
    putEnvironment('7', eid('6'));
    putEnvironment('8', eid('9'));
    putEnvironment('9', eid('8'));
    putEnvironment('d', "");
    std::vector<Ref<Probe>> probes{add("here")};
    for (const auto& id : {MASTER, PEER, eid('2'), eid('4'), eid('5')})
        probes.push_back(addLink(id));

    // An outcome is the id of the probe that got the request or the code of the error. For 7 the
    // way up is 7, 6, PEER, and PEER has a link. 8 runs in a circle and gives 316, the stopped 3
    // gives 318, and 'd', known but without a route, gives 319. 'e' is not in the cache and goes
    // to the master. Eids match in either case of their letters, as eid('B') shows; the word
    // "master" does not, hence 315.
    const struct {
        std::string host;
        std::string outcome;
    } cases[] = {
        {"local", "here"}, {OWN, "here"},     {eid('c'), "here"},   {"master", MASTER},   {"MASTER", "315"},
        {PEER, PEER},      {eid('B'), PEER},  {eid('7'), PEER},     {eid('e'), MASTER},   {eid('2'), eid('2')},
        {eid('3'), "318"}, {eid('8'), "316"}, {eid('4'), eid('4')}, {eid('5'), eid('5')}, {eid('d'), "319"},
    };
    for (const auto& c : cases) {
        client->ask(onHost(c.host) + to("here") + "<data/>");
        // Everything that happened is joined into one string, so a request that reached two
        // probes, or one probe and an error reply besides, does not match the single expected
        // outcome.
        std::string outcome;
        for (const auto& probe : probes)
            outcome += probe->take().empty() ? "" : probe->getID();
        for (const int code : codes(client->take()))
            outcome += std::to_string(code);
        EXPECT_EQ(outcome, c.outcome) << c.host;
    }
}

TEST_F(Routing, AnAgentWithoutMasterIsItsOwnAndKnowsNoWayToStrangers)
{
    start();
    // Without a configured master the host "master" means this agent, so the ping is answered here
    // with 0. A stranger's eid then has no master to be handed to, unlike eid('e') in the test
    // before.
    EXPECT_EQ(codes(client->command("<ping/>", onHost("master"))), Codes{0});
    EXPECT_EQ(codes(client->command("<ping/>", onHost(PEER))), Codes{ErrorCode::DestinationUnreachable});
}

TEST_F(Routing, ARequestEntersAChildEnvironmentAsItsPrincipal)
{
    start();
    putEnvironment('2', OWN);
    const auto child = addLink(eid('2'));
    const auto routing = onHost(eid('2')) + "<session>secret</session>";

    // right:8 does not open the child environment and right:101 does. The refusal has to come
    // before anything is sent, so the child's link stays empty.
    EXPECT_EQ(codes(client->command("<ping/>", routing + as("user:ann right:8"))), Codes{ErrorCode::Unauthorized});
    EXPECT_THAT(child->received, IsEmpty());

    client->ask(routing + as("user:ann right:101") + PING);
    ASSERT_EQ(child->received.size(), 1u);
    // Inside the child the request runs under the group principal built from the child's eid, and
    // no longer as user:ann.
    const QKLLocalSID principal(0, QKLLocalSID::PrincipalType::Group, QKLEID(eid('2')));
    EXPECT_EQ(effectiveToken(*child->received[0]), QKLToken(principal.getSID()));
    // The whole packet is searched as text, so the session's value may not survive in any element.
    EXPECT_THAT(toXml(*child->received[0]), Not(HasSubstr("secret")));
}

TEST_F(Routing, AConnectionServesItsOwnerAndTheAgentAndHidesTheTokenOnlyBehindTheOwnersLogin)
{
    start();
    const auto own = addLink("own1");
    const auto shared = addLink("shared2");
    const auto local = add("local");
    // Both connections belong to ann and differ only in the flag. Where it is true, the token is
    // left out of what goes over the connection; where it is false, the token goes along.
    director->ConnectionsTokenMap["own1"] = {QKLSID::forUser("ann"), true};
    director->ConnectionsTokenMap["shared2"] = {QKLSID::forUser("ann"), false};

    // One target that bob may not use fails the request as a whole: he gets a single error, and
    // "local" gets no copy although it is named first.
    client->ask(to("local") + to("own1") + as("user:bob role:1") + "<data/>");
    EXPECT_EQ(codes(client->take()), Codes{ErrorCode::Unauthorized});
    EXPECT_THAT(local->received, IsEmpty());

    client->ask(to("own1") + to("shared2") + to("local") + as("user:ann") + "<data/>");
    EXPECT_EQ(valueAt(*own->take().at(0), "/security_token"), "(missing)");
    EXPECT_EQ(valueAt(*shared->take().at(0), "/security_token"), "user:ann");
    EXPECT_EQ(valueAt(*local->take().at(0), "/security_token"), "user:ann");

    // This message names no token and still gets through to ann's connection. The earlier copy was
    // removed by take(), so the count of 1 is this one.
    local->tell(to("own1") + "<data/>");
    EXPECT_EQ(own->received.size(), 1u);
}

TEST_F(Routing, WhatComesOverALinkNeitherCommandsThisAgentNorLeavesItAgain)
{
    start(configuration(element("routes", route(PEER, "p.test"))));
    const auto link = addLink("link");
    const auto peer = addLink(PEER);
    const std::string restart = "<data><system><restart/></system></data>";

    // Whether a restart from a link names no target, the director, another agent's link or another
    // agent's host, it is refused. As a one-way message it is dropped silently; as a request it
    // gets Unauthorized.
    for (const auto& routing : {std::string(), to("director"), to(PEER), onHost(PEER)}) {
        link->tell(routing + restart);
        EXPECT_THAT(link->received, IsEmpty()) << routing;
        link->ask(routing + restart);
        EXPECT_EQ(codes(link->take()), Codes{ErrorCode::Unauthorized}) << routing;
    }
    // Of the two targets only the local client gets its copy. Passing the other on to PEER would
    // send traffic from one link out over the next.
    link->tell(to("client") + to(PEER) + "<data/>");
    loop.settle();

    EXPECT_EQ(client->received.size(), 1u);
    EXPECT_THAT(peer->received, IsEmpty());
    EXPECT_EQ(peer->terminations, 0);
}

QKLMessageHolder requestFrom(const std::string& origin, const std::string& header)
{
    // The header is pasted into the tag as it stands, so callers supply complete attributes. The
    // returned holder owns the packet; where a test passes a temporary's get() to notify, the
    // packet lives until the end of that statement.
    return fromXml("<packet id=\"7\" " + header + ">" + element("origin", origin) + "<data/></packet>");
}

TEST_F(Reports, TheEndOfARequestIsOneErrorReply)
{
    start();
    // The keys are raw event numbers, cast to RequestEvent below, so renumbering the enumeration
    // breaks this test. Events 11 and 0 have no error code, yet they too must produce one reply.
    const std::map<int, Codes> expected = {{1, {304}}, {2, {306}},  {5, {307}},  {6, {309}}, {7, {310}}, {8, {311}},
                                           {9, {305}}, {10, {312}}, {12, {313}}, {11, {}},   {0, {}}};
    for (const auto& [event, errors] : expected) {
        // Of the two calls only the second, with flag 2, may be answered. Their origins differ, so
        // the single reply from "pool" proves which one it was.
        director->notify(requestFrom("client", "flags='1'").get(), RequestEvent(event), "");
        director->notify(requestFrom("client", "flags='2'").get(), RequestEvent(event), "pool");
        const auto replies = client->take();
        ASSERT_EQ(replies.size(), 1u) << event;
        EXPECT_EQ(codes(replies), errors) << event;
        EXPECT_EQ(replies[0]->origin(), "pool");
        EXPECT_EQ(replies[0]->flags(), 0);
    }
}

TEST_F(Reports, ProgressGoesOnlyToThoseWhoAskAndIsNeverFinal)
{
    start();
    director->notify(requestFrom("client", "flags='2'").get(), RequestEvent::Queued, "");
    EXPECT_THAT(client->received, IsEmpty());

    // 18 is 16 + 2. The reply's flags are More alone, so nothing of the request's 18 is copied and
    // the requester can tell that the final answer is still to come.
    const auto request = requestFrom("client", "flags='18' progress='1'");
    for (const auto& [event, text] :
         {std::pair(RequestEvent::Queued, "Queueing"), std::pair(RequestEvent::Dispatched, "Processing started")}) {
        director->notify(request.get(), event, "");
        // take() returns a temporary, so the message is moved out of it before the end of the
        // statement destroys it.
        const auto reply = std::move(client->take().at(0));
        EXPECT_EQ(reply->flags(), Flag::More);
        EXPECT_EQ(reply->priority(), Priority::Reply);
        EXPECT_EQ(reply->body().get<QKLRequestProgressData>(Tag::Progress).value().info.getMessage(), text);
    }
}

TEST_F(Reports, TheLogGetsACopyAndAnUnknownRequesterIsSoughtUpstream)
{
    start();
    const auto upstream = makeRef<Probe>(director, "upstream");
    director->initAccesser(upstream);
    client->command(subscription(LOG_SUBSCRIPTION));

    // "stranger" is no accesser here, so its error goes to the upstream one. The log attribute
    // makes a second report for the client, which has subscribed to the log; that one is progress
    // data with the state Failed and not an error reply.
    director->notify(requestFrom("stranger", "flags='2' log='1'").get(), RequestEvent::Dropped, "");

    EXPECT_EQ(codes(upstream->received), Codes{ErrorCode::QueueFull});
    const auto entry = client->received.at(0)->body().get<QKLRequestProgressData>(Tag::Progress).value();
    EXPECT_EQ(entry.state, ProgressState::Failed);
    EXPECT_THAT(entry.info.getMessage(), HasSubstr("the queue is full"));
}

TEST_F(Reports, TheLogSeesEachEventAsAStepInTheDirectorsNameAndNotAsAReply)
{
    start();
    const auto watcher = add("watcher");
    watcher->command(subscription(LOG_SUBSCRIPTION));
    // A request from a client of another agent: its way back would lead a copy there as if it were the answer.
    const auto request = fromXml(R"(<packet id="7" flags="2" progress="1" log="1"><origin>client</origin>)"
                                 "<src><target>far</target><index>3</index></src><data/></packet>");

    const struct {
        RequestEvent event;
        ProgressState toRequester;
        ProgressState toLog;
        std::string text;
    } cases[] = {
        {RequestEvent::Queued, ProgressState::None, ProgressState::InProgress, "Queueing"},
        {RequestEvent::Dispatched, ProgressState::None, ProgressState::InProgress, "Processing started"},
        {RequestEvent::Cancelled, {}, ProgressState::Failed, "The request was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        director->notify(request.get(), c.event, "pool");
        const auto replies = client->take();
        const auto copies = watcher->take();
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(copies.size(), 1u);
        // A braced list copies its elements, so it holds pointers to the two messages instead of
        // their holders.
        for (const auto& report : {&replies[0], &copies[0]}) {
            std::int64_t time = 0;
            EXPECT_EQ((*report)->getTimestamp(time), 0);
            EXPECT_GT(time, 0);
            EXPECT_EQ((*report)->priority(), Priority::Reply);
        }

        EXPECT_EQ(replies[0]->origin(), "pool");
        // A reply without progress data passes over these checks. The empty state in the Cancelled
        // row is for such a reply.
        if (const auto step = replies[0]->body().get<QKLRequestProgressData>(Tag::Progress)) {
            EXPECT_EQ(step->state, c.toRequester);
            EXPECT_EQ(step->percent, QKLRequestProgressData::NO_PERCENT);
        }

        QKLMessage& copy = *copies[0];
        // The request's src holds the target "far" and the index 3, which would turn into the dst
        // of a reply. The log's copy must have no dst and a single target, or it would travel to
        // that client.
        EXPECT_EQ(copy.origin(), "director");
        EXPECT_THAT(copy.targets(), ElementsAre(LOG_SUBSCRIPTION));
        EXPECT_FALSE(copy.root().contains(Tag::Dst));
        const auto step = copy.body().get<QKLRequestProgressData>(Tag::Progress).value();
        EXPECT_EQ(step.state, c.toLog);
        EXPECT_EQ(step.percent, QKLRequestProgressData::NO_PERCENT);
        EXPECT_EQ(step.info.getMessage(), c.text);
    }
}

TEST_F(Reports, WhoeverLeavesIsAnnouncedOnceAndLeavesNothingBehind)
{
    start();
    const auto leaver = add("leaver");
    // "client" sorts before "leaver" and "zulu" after it, so a round of notices that breaks off at
    // the leaver's own entry is noticed.
    const auto lateInTheAlphabet = add("zulu");
    leaver->command(subscription("news"));
    leaver->command(subscription("news"), as("user:ann"));
    leaver->command("<register_client><id>x</id></register_client>");
    director->ConnectionsTokenMap["leaver"] = {};
    const auto file = root.write("clients/leaver/uploads/file", "");

    leaver->end();
    // The second end finds nothing left to remove and must not lead to a second notice.
    leaver->end();

    for (const auto& other : {client, lateInTheAlphabet}) {
        ASSERT_EQ(other->notices.size(), 1u);
        EXPECT_EQ(other->notices[0]->origin(), "leaver");
        EXPECT_TRUE(other->notices[0]->root().contains("/data/system/broadcast/disconnected"));
    }
    // Each trace from above is looked up: both subscriptions, the registered client, the entry in
    // the token map and the uploaded file.
    EXPECT_EQ(codes(client->command("<ping/>", to("news"))), Codes{ErrorCode::TargetNotFound});
    EXPECT_FALSE(client->command("<count_registered/>")->root().contains("/data/system/registered"));
    EXPECT_THAT(director->ConnectionsTokenMap, IsEmpty());
    EXPECT_FALSE(fentryExists(file));
}

TEST_F(Reports, ANoticeThatCameAsARequestGoesOnAsNone)
{
    start();
    const auto other = add("other");
    client->ask("<data><system><broadcast><disconnected/></broadcast></system></data>");

    EXPECT_EQ(codes(client->take()), Codes{0});
    ASSERT_EQ(other->notices.size(), 1u);
    // The client's request is answered with 0 by the director. Passed on with its flag, the notice
    // would ask each recipient for an answer as well.
    EXPECT_FALSE(hasFlag(*other->notices[0], Flag::WantsReply));
}

TEST_F(Reports, ANoticeForOneInstanceGoesThereAndUpstream)
{
    start();
    const auto upstream = makeRef<Probe>(director, "upstream");
    director->initAccesser(upstream);

    // The checks below show where the arguments end up: "3" as the source's index, "5" as the
    // destination's and "9" as the message id. The second notice is for the director itself and
    // reaches upstream alone, which makes two there and one at the client.
    director->broadcastDisconnect(nullptr, "link", "3", "client", "5", "9");
    director->broadcastDisconnect(nullptr, "link", "", "director", "", "");

    ASSERT_EQ(client->received.size(), 1u);
    const QKLMessage& notice = *client->received[0];
    EXPECT_EQ(notice.id(), "9");
    EXPECT_EQ(valueAt(notice, "/src/index"), "3");
    EXPECT_EQ(valueAt(notice, "/dst/index"), "5");
    EXPECT_THAT(client->notices, IsEmpty());
    EXPECT_EQ(upstream->received.size(), 2u);
}

}  // namespace
}  // namespace QKL::Test
