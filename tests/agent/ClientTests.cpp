// What a client sees of a running agent.
#include "support/Agent.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

TEST(Clients, GetAnswersOverBothListeners)
{
    Agent agent;
    agent.addUser("ann", {"--right", "5"});
    for (auto& client : std::array{agent.connect(), agent.login("ann")}) {
        EXPECT_EQ(valueAt(client.greeting(), "/data/eid"), agent.eid());
    }
}

}  // namespace
}  // namespace QKL::Test
