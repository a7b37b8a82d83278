#include "QKLSecurity/QKLAccessChecker.h"

#include "QKLEnvironment/QKLConfiguration.h"

#include <algorithm>

namespace QKL {
namespace {

/// What one thread knows of the configuration.
struct Policy {
    Policy() = default;
    Policy(std::uint64_t localRevision, const QKLConfiguration& configuration)
        : revision(localRevision), users(configuration.getUserRights())
    {
        configuration.getEID(ownEID);
    }

    std::uint64_t revision = 0;  ///< of the process-wide configuration when this was made
    std::map<std::string, QKLUserRights> users;
    QKLEID ownEID;
};

thread_local Policy threadPolicy;

const Policy& currentPolicy()
{
    if (const auto revision = QKLConfiguration::getLocalRevision(); revision != threadPolicy.revision)
        threadPolicy = Policy(revision, *QKLConfiguration::getLocalConfig());
    return threadPolicy;
}

const QKLUserRights* configuredRights(const QKLToken::Claims& claims)
{
    if (!claims.userName)
        return nullptr;
    const auto& users = currentPolicy().users;
    const auto found = users.find(*claims.userName);
    return found != users.end() ? &found->second : nullptr;
}

bool allows(const QKLToken::Claims& claims, const QKLEID& eid, Right right)
{
    if (claims.fullAccess || std::ranges::count(claims.rights, right) != 0 ||
        std::ranges::count(claims.ruledEnvironments, eid) != 0)
        return true;
    const QKLUserRights* user = configuredRights(claims);
    return user && (user->fullAccess || user->rights.contains(static_cast<int>(right)));
}

}  // namespace

QKLAccessChecker& QKLAccessChecker::getClientContext()
{
    static QKLAccessChecker checker;
    return checker;
}

bool QKLAccessChecker::hasFullAccess() const
{
    const QKLToken token = QKLToken::getCurrent();
    if (token.getClaims().fullAccess)
        return true;
    const QKLUserRights* user = configuredRights(token.getClaims());
    return user && user->fullAccess;
}

int QKLAccessChecker::accessCheck(Right right) const
{
    const QKLEID own = currentPolicy().ownEID;
    return accessCheck(own, right);
}

int QKLAccessChecker::accessCheck(const QKLEID& eid, Right right) const
{
    return allows(QKLToken::getCurrent().getClaims(), eid, right) ? 0 : -1;
}

int QKLAccessChecker::accessCheck(const QKLEID& eid, const std::vector<Right>& all) const
{
    return std::ranges::all_of(all, [&](Right right) { return accessCheck(eid, right) == 0; }) ? 0 : -1;
}

void QKLAccessChecker::reconfigure(const QKLMessage& configuration)
{
    if (!QKLConfiguration::ownsLocalConfig())
        threadPolicy = Policy(QKLConfiguration::getLocalRevision(), QKLConfiguration(configuration));
}

}  // namespace QKL
