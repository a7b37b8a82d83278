// Requests and events between real agents: a master, its slave, and an agent in a child environment of the slave.
#include "support/Group.h"

#include <gmock/gmock.h>

#include <csignal>

namespace QKL::Test {
namespace {

using testing::HasSubstr;

constexpr int UNKNOWN_TARGET = 2;
constexpr int LINK_CLOSED = 312;
constexpr int UNAUTHORIZED = 414;

TEST(Group, ProgressAndAnswersFindTheirWayBack)
{
    GroupWithChild group;
    group.start();
    const struct {
        const Agent& from;
        std::string host;
        const Agent& to;
    } cases[] = {
        {group.master, group.slave.eid(), group.slave},
        {group.slave, "master", group.master},
        {group.slave, group.child.eid(), group.child},
        {group.master, group.child.eid(), group.child},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.eid() + " to " + c.host);
        auto client = c.from.connect();
        const auto id = startSleeper(client, c.host, 0);
        EXPECT_EQ(valueAt(client.finalReply(id), "/data/sample/ok"), "");
        EXPECT_EQ(valueAt(client.call({}, "<get_eid/>", c.host), "/data/system/eid"), c.to.eid());
        EXPECT_EQ(errorCode(client.call("nobody", "<echo/>", c.host)), UNKNOWN_TARGET);

        // A pooled operator's sub-request is answered to the very instance that waits for it.
        const auto relayed = client.call("sample", "<relay><to>sample</to><host>" + c.host + "</host></relay>");
        EXPECT_EQ(valueAt(relayed, "/data/sample/ok"), "");
    }
}

}  // namespace
}  // namespace QKL::Test
