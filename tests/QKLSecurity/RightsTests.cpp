/*
 * Checks what a token may do on this agent and on another environment under the configuration
 * installed with setLocalConfig(). The caller is not passed as an argument: a QKLTokenHolder makes
 * the token current, and hasRight() and the access checker judge that one. The installed
 * configuration is seen by other threads too, so each test installs its own before it asks for
 * rights. reconfigure() is expected to affect the calling thread only, until the next
 * setLocalConfig().
 */
#include "QKLCore/QKLWaiter.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <gtest/gtest.h>

#include <future>

namespace QKL::Test {
namespace {

using Principal = QKLLocalSID::PrincipalType;

const QKLEID OWN = QKLEID::generate();
const QKLEID CHILD = QKLEID::generate();

// Leaves the list of rights of boss empty, so whatever boss may do comes from the full access flag
// alone. OWN becomes the EID of the agent that the tokens are checked against.
QKLConfiguration grantingAnn(Right right)
{
    QKLConfiguration configuration;
    configuration.setEID(OWN);
    configuration.setUserRights("ann", {.fullAccess = false, .rights = {static_cast<int>(right)}});
    configuration.setUserRights("boss", {.fullAccess = true, .rights = {}});
    return configuration;
}

QKLToken user(std::string_view name)
{
    return QKLToken(QKLSID::forUser(name));
}

QKLToken principal(Principal type, const QKLEID& eid)
{
    return QKLToken(QKLLocalSID(0, type, eid).getSID());
}

// Holds the token on the thread that runs it, so it can be passed to std::async, where a holder of
// the starting thread would not count.
bool annMay(Right right)
{
    const QKLTokenHolder holder(user("ann"));
    return hasRight(right);
}

}  // namespace

TEST(Rights, ComeFromGroupsTheConfigurationAndRuledEnvironments)
{
    QKLConfiguration::setLocalConfig(*grantingAnn(Right::Ping).getMessage());
    const auto role = [](WellKnown which) { return QKLSID::createWellKnownSID(which); };
    // Neighbouring rows differ in little: "Ann" is not "ann", and boss has full access as the user
    // but gives none as a group. The row of ann with the Configure group passes on CHILD because
    // Ping comes from the configuration and Configure from the group. Group and Admin principals
    // rule just the environment they name.
    const struct {
        QKLToken token;
        bool full, ping, configure, bothOnChild;
    } cases[] = {
        {QKLToken(), false, false, false, false},
        {QKLToken::getAgentToken(), true, true, true, true},
        {QKLToken::getAgentToken().withUser(role(WellKnown::Login)), false, false, false, false},
        {user("ann"), false, true, false, false},
        {user("Ann"), false, false, false, false},
        {user("boss"), true, true, true, true},
        {user("ann").withGroup(QKLSID::forRight(Right::Configure)), false, true, true, true},
        {user("bob").withGroup(role(WellKnown::FullAccess)), true, true, true, true},
        {user("bob").withGroup(QKLSID::forUser("boss")), false, false, false, false},
        {principal(Principal::Group, OWN), false, true, true, false},
        {principal(Principal::Admin, CHILD), false, false, false, true},
        {principal(Principal::User, CHILD), false, false, false, false},
        {principal(Principal::Agent, OWN), false, false, false, false},
    };
    const QKLAccessChecker& checker = QKLAccessChecker::getClientContext();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.text());
        const QKLTokenHolder holder(c.token);
        EXPECT_EQ(checker.hasFullAccess(), c.full);
        EXPECT_EQ(hasRight(Right::Ping), c.ping);
        EXPECT_EQ(hasRight(Right::Configure), c.configure);
        EXPECT_EQ(checker.accessCheck(CHILD, {Right::Ping, Right::Configure}) == 0, c.bothOnChild);
    }
}

TEST(Rights, APrincipalOfNoEnvironmentDoesNotRuleAnAgentWithoutEID)
{
    // Without an EID of its own, the agent would match the invalid one of the principal in a plain
    // comparison, and the principal would rule it.
    QKLConfiguration::setLocalConfig(*QKLConfiguration().getMessage());
    const QKLTokenHolder holder(principal(Principal::Admin, QKLEID::EID_INVALID));
    EXPECT_FALSE(hasRight(Right::Ping));
}

TEST(Rights, AStaleCopyStaysOnItsThreadAndOnlyUntilTheNextChange)
{
    // The stale copy grants Configure, the installed one Ping and the last one Query, so the right
    // ann has tells which configuration is in force.
    const QKLConfiguration stale = grantingAnn(Right::Configure);
    QKLConfiguration::setLocalConfig(*grantingAnn(Right::Ping).getMessage());

    QKLWaiter reconfigured;
    QKLWaiter changed;
    auto operatorThread = std::async(std::launch::async, [&] {
        QKLAccessChecker::getClientContext().reconfigure(*stale.getMessage());
        EXPECT_TRUE(annMay(Right::Configure));
        reconfigured.wake();
        changed.wait();
        EXPECT_FALSE(annMay(Right::Configure));
        EXPECT_TRUE(annMay(Right::Query));
    });
    reconfigured.wait();
    // A new thread sees the installed configuration while the operator thread still works with the
    // stale one.
    EXPECT_TRUE(std::async(std::launch::async, annMay, Right::Ping).get());

    // An operator that runs on the director's own thread brings its copy too.
    QKLAccessChecker::getClientContext().reconfigure(*stale.getMessage());
    EXPECT_FALSE(annMay(Right::Configure));

    QKLConfiguration::setLocalConfig(*grantingAnn(Right::Query).getMessage());
    EXPECT_TRUE(annMay(Right::Query));
    // Comes after setLocalConfig() so that the operator thread checks the new state. Without it
    // the test would hang, as the destructor of operatorThread waits for that thread.
    changed.wake();
}

}  // namespace QKL::Test
