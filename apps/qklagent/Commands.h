// The commands of qklagent. Each works on the root of this process and throws a line that says why it failed.
#pragma once

#include "QKLEnvironment/QKLConfiguration.h"

#include <string>

namespace QKL {

void initRoot(const std::string& address, int port, bool withSamples);
void addUser(const std::string& name, const QKLUserRights& rights);
void joinMaster(const std::string& masterRoot);
/// Returns when the agent has stopped.
void runAgent();

}  // namespace QKL
