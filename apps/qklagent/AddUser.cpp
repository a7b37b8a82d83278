#include "QKLCommon/QKLInstanceFolders.h"
#include "common/AgentClient.h"
#include "common/Terminal.h"
#include "qklagent/Commands.h"
#include "qklagent/Root.h"
#include "sessionm/Credentials.h"

#include <algorithm>

namespace QKL {

void addUser(const std::string& name, const QKLUserRights& rights)
{
    const auto isBlank = [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); };
    if (name.empty() || std::any_of(name.begin(), name.end(), isBlank))
        fail("a user's name is one word, without blanks");
    if (QKLEID(name).isValid())
        fail("a user's name cannot be an EID, which is what agents log in with");

    requireRoot();  // the root is opened later, so that no other command waits for the typing
    const std::string password = readPassword(name);
    if (password.empty())
        fail("no password was given: it is the first line of standard input");

    const Root root(ConfigAgentRoot());
    require(storePassword(name, password));
    root.reconfigure([&](QKLConfiguration& configuration) { configuration.setUserRights(name, rights); });
}

}  // namespace QKL
