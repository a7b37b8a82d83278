// The secrets that logins are checked against. `qklagent` writes them and the session manager reads them, both in
// the root of the calling process.
#pragma once

#include "QKLEnvironment/QKLEID.h"

#include <optional>
#include <string>
#include <string_view>

namespace QKL {

/// Keeps a salted scrypt hash in `etc/users.xml`, in place of an earlier one. 0, or -1 with the last error text set.
int storePassword(const std::string& user, std::string_view password);
/// Slow on purpose, and no faster for a user who does not exist. Any thread.
bool checkPassword(const std::string& user, std::string_view password);

/// Keeps the secret that this master shares with one slave in `etc/slaves.xml`; the slave has it as the password
/// of its master login. 0, or -1 with the last error text set.
int storeSlaveSecret(const QKLEID& slave, const std::string& secret);
/// The secret shared with `agent`; nothing unless the configuration names it as this agent's master or slave.
std::optional<std::string> secretSharedWith(const QKLEID& agent);

std::string makeSecret();
/// Compares in a time that does not depend on where the two differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace QKL
