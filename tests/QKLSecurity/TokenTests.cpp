/*
 * Tests that a token stays the same identity through a packet and back, as parsed text, as the
 * current token of a thread and as the one a request runs under. throughTheWire() writes a token,
 * turns the packet into XML and reads it again, with an empty result if the token is not accepted.
 * A token is current only as long as its QKLTokenHolder lives, so the holders are scoped to leave
 * nothing behind for the next check. The last test stores and reads the login for the master below
 * a TestRoot.
 */
#include "QKLCommon/QKLFiles.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLAccessChecker.h"
#include "QKLSecurity/QKLProtectedStorage.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gtest/gtest.h>

#include <future>

namespace QKL::Test {
namespace {

using namespace std::string_literals;

const QKLToken ANN(QKLSID::forUser("ann"));

std::optional<QKLToken> throughTheWire(const QKLToken& token)
{
    const QKLMessageHolder message = makePacket();
    message->root().put(token, Tag::SecurityToken);
    return fromXml(toXml(*message))->root().get<QKLToken>(Tag::SecurityToken);
}

}  // namespace

TEST(Token, EveryKindOfSIDSurvivesTheWire)
{
    const QKLEID eid = QKLEID::generate();
    const QKLSID peer = QKLSID::createWellKnownSID(WellKnown::PeerAgent, eid);
    const QKLSID admin = QKLLocalSID(0, QKLLocalSID::PrincipalType::Admin, eid).getSID();
    // A default QKLSID among the groups has to keep its place in the list as well.
    const QKLToken mixed(admin, {peer, QKLSID::forRight(Right::Control), QKLSID::forUser("ann"), QKLSID()});

    for (const QKLToken& token : {QKLToken(), QKLToken::getAgentToken(), ANN, mixed}) {
        const auto read = throughTheWire(token);
        ASSERT_TRUE(read) << token.text();
        EXPECT_EQ(read->getSID(), token.getSID());
        EXPECT_EQ(read->getGroups(), token.getGroups());
    }
    EXPECT_TRUE(containsWellKnownSID(mixed.getGroups(), WellKnown::PeerAgent));
    EXPECT_FALSE(containsWellKnownSID(mixed.getGroups(), WellKnown::Login));  // the number of Right::Control
    EXPECT_EQ(QKLLocalSID(peer).getEID(), eid);
    EXPECT_EQ(QKLLocalSID(admin).getEID(), eid);
}

TEST(Token, AUserNameCannotForgeAnSID)
{
    // Blanks, colons and percent signs have a meaning in the text of a token, so a name that
    // contains them must come back as one user and no groups. The s suffix keeps the name with the
    // null byte whole, which a plain literal would cut after "a".
    for (const std::string& name : {"ann role:1"s, "role:4"s, "ann%20role%3a1"s, "a\0b\n<\xff"s, "%"s, ""s,
                                    "ann:" + QKLEID::generate().toString()}) {
        const auto read = throughTheWire(QKLToken(QKLSID::forUser(name)));
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(read->getSID().userName(), name);
        EXPECT_TRUE(read->getGroups().empty()) << name;
        EXPECT_FALSE(QKLLocalSID(read->getSID()).getEID().isValid()) << name;
        const QKLTokenHolder holder(*read);
        EXPECT_FALSE(hasRight(Right::Query)) << name;
    }
}

TEST(Token, OnlyTheOneTextOfATokenIsRead)
{
    // The rejected variants include groups in another order or given twice, a needless escape (%61
    // for a), a leading zero and upper case in an EID. 4294967300 is 2^32 + 4 and would become
    // role 4 if it wrapped to 32 bits.
    EXPECT_TRUE(QKLToken::parse("user:ann right:3 role:0"));
    for (const char* text :
         {"", "garbage", "user:ann ", " user:ann", "user:ann role:0 right:3", "user:ann role:0 role:0", "user:%61nn",
          "user:a%", "user:a%2", "user:a:b", "user", "role:04", "role:4:", "role:4294967300", "role:x", "env:2",
          "env:2:typo:0", "role:5:0123ABCD-4567-89ef-0123-456789abcdef"})
        EXPECT_FALSE(QKLToken::parse(text)) << text;
    // Well formed, but rejected for its length of 1048576 characters.
    EXPECT_FALSE(QKLToken::parse("user:" + std::string(1 << 20, 'a')));
}

TEST(Token, ManyUsersInTurnAreNeverMixedUp)
{
    for (int round = 0; round < 300; ++round) {
        // Gives 0, 1, 4, 9, 16, 25, 36, 8 and so on, just 21 different names in 300 rounds. Names
        // return among others, so a result remembered for the wrong name would show.
        const std::string name = std::to_string(round * round % 41);
        EXPECT_EQ(QKLToken::parse("user:" + name)->getSID().userName(), name);
    }
}

TEST(Token, HoldersNestAndBelongToTheirThread)
{
    {
        const QKLTokenHolder outer(QKLToken::getAgentToken());
        {
            const QKLTokenHolder inner(ANN);
            EXPECT_EQ(QKLToken::getCurrent(), ANN);
            EXPECT_EQ(std::async(std::launch::async, QKLToken::getCurrent).get(), QKLToken());
        }
        // The end of inner brings back the token of outer, not the default one.
        EXPECT_EQ(QKLToken::getCurrent(), QKLToken::getAgentToken());
    }
    EXPECT_EQ(QKLToken::getCurrent(), QKLToken());
}

TEST(Token, AStampedRequestNeverRunsAsTheAgentByAccident)
{
    // A current ann wins over whatever the request carries, even garbage, while under the default
    // token the carried one counts. Under the agent token an unreadable element yields no token at
    // all, where falling back to the current one would run the request as the agent.
    const struct {
        QKLToken current;
        std::string carried;
        std::optional<QKLToken> expected;
    } cases[] = {
        {QKLToken(), "", QKLToken()},
        {ANN, "", ANN},
        {ANN, "<security_token>garbage</security_token>", ANN},
        {QKLToken(), "<security_token>user:ann</security_token>", ANN},
        {QKLToken::getAgentToken(), "", QKLToken::getAgentToken()},
        {QKLToken::getAgentToken(), "<security_token/>", std::nullopt},
    };
    for (const auto& c : cases) {
        const QKLTokenHolder holder(c.current);
        const QKLMessageHolder request = fromXml("<packet>" + c.carried + "</packet>");
        stampCurrentToken(*request);
        EXPECT_EQ(effectiveToken(*request), c.expected) << c.current.text() << c.carried;
    }
}

TEST(ProtectedStorage, TheMasterLoginIsKeptInAPrivateFile)
{
    const TestRoot root;
    std::string user;
    std::string password;
    EXPECT_EQ(QKLProtectedStorage::getMasterLogin(user, password), -1);
    // The outer blanks and the "<" would be lost or break the file if the password were trimmed or
    // written to the XML unescaped.
    ASSERT_EQ(QKLProtectedStorage::setMasterLogin("slave", " s<cret "), 0);
    ASSERT_EQ(QKLProtectedStorage::getMasterLogin(user, password), 0);
    EXPECT_EQ(user, "slave");
    EXPECT_EQ(password, " s<cret ");
    EXPECT_EQ(static_cast<int>(std::filesystem::status(root / "etc/master.xml").permissions()), PRIVATE_FILE_MODE);
}

}  // namespace QKL::Test
