// The session manager, and the credentials of users and agents.
#include "QKLCommon/QKLFiles.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLMessage/QKLPackets.h"
#include "sessionm/Ticket.h"
#include "support/Agent.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace QKL::Test {
namespace {

using namespace std::chrono_literals;

struct Login {
    std::string name;
    std::string password;
};

std::ptrdiff_t sessionCount(const Agent& agent)
{
    const OpenDir folders(agent.root() / "clients", false);
    return std::distance(folders.begin(), folders.end());
}

std::vector<std::string> sessionFolders(const Agent& agent)
{
    std::vector<std::string> names;
    for (const auto& entry : OpenDir(agent.root() / "clients", false))
        names.push_back(entry.name);
    return names;
}

QKLMessageHolder loginRequest(const Login& login)
{
    return request("", "<login><name>" + login.name + "</name><password>" + login.password + "</password></login>");
}

/// For each login, made all at once, the token of its session or the text of its refusal.
std::vector<std::string> outcomes(const Agent& agent, const std::vector<Login>& logins)
{
    std::vector<Client> clients;
    for (const auto& login : logins)
        clients.emplace_back(agent.connectTls()).send(loginRequest(login));

    std::vector<std::string> outcomes;
    for (auto& client : clients) {
        const auto reply = client.receive();
        outcomes.push_back(
            valueAt(reply, errorCode(reply) ? "/data/system/error/message" : "/data/system/session_token"));
    }
    return outcomes;
}

const std::string REFUSED = "System errors : wrong user name or password";

Login generatedFor(Client& client, const std::string& eid = {})
{
    const auto reply =
        client.call("", "<generate_pass>" + (eid.empty() ? "" : "<eid>" + eid + "</eid>") + "</generate_pass>");
    return {valueAt(reply, "/data/system/login_record/name"), valueAt(reply, "/data/system/login_record/password")};
}

Login masterLoginOf(const Agent& slave)
{
    const auto stored = makePacket();
    stored->loadFile(slave.root() / "etc/master.xml");
    return {slave.eid(), valueAt(stored, "/data/password")};
}

TEST(Sessions, AreRefusedAlikeForEveryWrongLogin)
{
    Agent agent;
    agent.addUser("ann");
    EXPECT_THAT(outcomes(agent, {{"ann", Agent::PASSWORD},
                                 {"ann", "guess"},
                                 {"ann", ""},
                                 {"bob", Agent::PASSWORD},
                                 {"", ""},
                                 {agent.eid(), ""},
                                 {QKLEID::generate().toString(), "guess"}}),
                testing::ElementsAre("user:ann", REFUSED, REFUSED, REFUSED, REFUSED, REFUSED, REFUSED));
}

TEST(Sessions, CannotBeHadByAddressingTheSessionManager)
{
    Agent agent;
    agent.addUser("ann", {Right::Ping});
    auto ann = agent.login("ann");
    auto local = agent.connect();
    const std::string session =
        "<session_id>" + OpenDir(agent.root() / "clients", false).begin()->name + "</session_id>";

    for (const auto& command :
         {"<login><name>ann</name><password>" + std::string(Agent::PASSWORD) + "</password></login>",
          std::string("<login/>"), std::string("<duplicate_session/>"),
          "<duplicate_session>" + session + "</duplicate_session>"}) {
        EXPECT_EQ(errorCode(ann.call("sessionm", command)), ErrorCode::Unauthorized) << command;
        EXPECT_EQ(errorCode(local.call("sessionm", command)), ErrorCode::Unauthorized) << command;
    }
    const std::string lookUp = "<get_session>" + session + "</get_session>";
    EXPECT_EQ(errorCode(ann.call("sessionm", lookUp)), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(local.call("sessionm", lookUp)), 0);
}

TEST(Sessions, OutlastWhateverClientsSendToTheSessionManager)
{
    const std::string notice = "<broadcast><disconnected/></broadcast>";
    Agent agent;
    agent.addUser("ann", {Right::Ping});
    auto ann = agent.login("ann");
    auto local = agent.connect();

    for (Client* client : {&ann, &local}) {
        client->send(request("", notice));
        auto direct = request("", notice);
        direct->setDestination("sessionm");
        EXPECT_EQ(errorCode(client->call(std::move(direct))), ErrorCode::Unauthorized);
    }
    // It grows past the limit on its way, and would close the pipe of the one instance.
    auto huge = request("sessionm", "<login/>");
    huge->body().append("padding", std::string(MAX_PACKET_SIZE - huge->binarySize() - 32, 'x'));
    EXPECT_EQ(errorCode(ann.call(std::move(huge))), ErrorCode::Unauthorized);

    EXPECT_EQ(errorCode(local.call("sessionm", "<login/>")),
              ErrorCode::Unauthorized);  // it has seen all that came before
    EXPECT_EQ(sessionCount(agent), 2);
    for (Client* client : {&ann, &local})
        EXPECT_EQ(errorCode(client->call("", "<ping/>")), 0);
}

TEST(Sessions, WhoseFolderWasRemovedAreRefusedFromTheNextRequestOn)
{
    Agent agent;
    auto gone = agent.connect();
    ASSERT_EQ(errorCode(gone.call("", "<ping/>")), 0);
    const auto folders = sessionFolders(agent);
    ASSERT_EQ(folders.size(), 1u);
    auto staying = agent.connect();
    ASSERT_EQ(errorCode(staying.call("", "<ping/>")), 0);

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(errorCode(gone.call("sample", "<echo/>")), 0);
        EXPECT_EQ(errorCode(staying.call("sample", "<echo/>")), 0);
    }
    std::filesystem::remove_all(agent.root() / ("clients/" + folders.front()));
    EXPECT_EQ(errorCode(gone.call("", "<ping/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(gone.call("sample", "<echo/>")), ErrorCode::Unauthorized);
    EXPECT_EQ(errorCode(staying.call("sample", "<echo/>")), 0);

    std::filesystem::remove_all(agent.root() / "clients");
    EXPECT_EQ(errorCode(staying.call("sample", "<echo/>")), ErrorCode::Unauthorized);
}

TEST(Sessions, EndWithTheirClientsEvenBeforeTheLoginIsAnswered)
{
    Agent agent(Agent::Stopped);
    agent.configure("director/configuration/default_single/queue_limit", "1");
    agent.addUser("ann");
    agent.start(1);

    std::vector<Client> burst;
    for (int i = 0; i < 500; ++i)
        burst.push_back(agent.connect());
    for (auto& client : burst)
        client.send(request("", "<ping/>"));
    for (auto& client : burst)
        ASSERT_EQ(errorCode(client.receive()), 0);
    EXPECT_EQ(sessionCount(agent), 500);
    burst.clear();

    for (int i = 0; i < 500; ++i)
        agent.connect().send(request("", "<ping/>"));
    for (int i = 0; i < 20; ++i)
        agent.connectTls().send(loginRequest({"ann", Agent::PASSWORD}));

    const auto last = agent.login("ann");
    EXPECT_TRUE(eventually([&] { return sessionCount(agent) == 1; })) << sessionCount(agent);
}

TEST(Credentials, ThatAreGeneratedGiveTheirOwnersTokenOnOneAgent)
{
    Agent master;
    Agent slave(Agent::Stopped);
    slave.join(master);
    slave.start();
    master.addUser("ann");
    auto ann = master.login("ann");
    const Login forMaster = generatedFor(ann);
    const Login forSlave = generatedFor(ann, slave.eid());

    EXPECT_THAT(outcomes(master, {forMaster, forSlave, {slave.eid(), forSlave.password}}),
                testing::ElementsAre("user:ann", REFUSED, REFUSED));
    EXPECT_THAT(outcomes(slave, {forMaster, forSlave}), testing::ElementsAre(REFUSED, "user:ann"));
}

TEST(Credentials, OfASlaveHoldOnlyWhileItIsInTheGroup)
{
    Agent master;
    Agent slave(Agent::Stopped);
    slave.join(master);
    const Login login = masterLoginOf(slave);
    const QKLEID eid(slave.eid());
    const QKLToken peer(QKLLocalSID(0, QKLLocalSID::PrincipalType::Agent, eid).getSID(),
                        {QKLSID::createWellKnownSID(WellKnown::PeerAgent, eid), QKLSID::forRight(Right::Control),
                         QKLSID::forRight(Right::Impersonate)});
    EXPECT_THAT(outcomes(master, {login}), testing::ElementsAre(peer.text()));

    master.configure([](QKLMessageIterator data) { data.child("system/configuration/slaves")->remove(); });
    EXPECT_THAT(outcomes(master, {login}), testing::ElementsAre(REFUSED));
}

TEST(Credentials, ExpireAndCannotBeAltered)
{
    const auto issuer = QKLEID::generate();
    const auto audience = QKLEID::generate();
    const TicketOffice office(issuer, audience, "secret");
    const QKLToken token(QKLSID::forUser("ann"));
    const auto now = TicketOffice::Clock::now();
    const std::string ticket = office.issue(token, now);

    EXPECT_EQ(office.redeem(ticket, now + TicketOffice::LIFETIME), token);
    EXPECT_FALSE(office.redeem(ticket, now + TicketOffice::LIFETIME + 1s));
    EXPECT_FALSE(TicketOffice(audience, issuer, "secret").redeem(ticket, now));
    EXPECT_FALSE(TicketOffice(issuer, audience, "other").redeem(ticket, now));
    for (std::size_t i = 0; i < ticket.size(); ++i) {
        std::string altered = ticket;
        altered[i] = altered[i] == '9' ? '8' : '9';
        EXPECT_FALSE(office.redeem(altered, now)) << altered;
        EXPECT_FALSE(office.redeem(ticket.substr(0, i), now)) << i;
    }
}

}  // namespace
}  // namespace QKL::Test
