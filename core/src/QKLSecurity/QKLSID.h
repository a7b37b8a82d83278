#pragma once

#include "QKLEnvironment/QKLEID.h"

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace QKL {

enum class Right : int {
    Query = 3,      ///< versions, vocabularies, the EID and client counts
    Register = 4,   ///< register_client
    Ping = 5,       ///< ping and broadcast
    Inspect = 6,    ///< the configuration, the state, the plug-in list and the log subscriptions
    Configure = 7,  ///< replace the configuration
    Control = 8,    ///< cancel, connect, close and restart
    ViewEnvironment = 23,
    ViewAlerts = 52,
    Distribute = 92,  ///< distribute and uninstall
    EnterEnvironment = 101,
    Impersonate = 112,  ///< present any token
};

/// A principal: a user, a well-known role, the holder of a right, or a principal of an environment.
class QKLSID {
public:
    enum class WellKnownSIDs {
        Connection = 0,  ///< marks a connection's own requests to the session manager
        FullAccess = 1,
        Agent = 4,            ///< the agent itself
        PeerAgent = 5,        ///< another agent; carries that agent's EID
        LocalClient = 6,      ///< a client on a named pipe
        Login = 8,            ///< the user of a login request
        ContainerUser = 9,    ///< may impersonate by token
        ContainerAdmin = 10,  ///< may impersonate by token
    };

    /// Nobody.
    QKLSID() = default;
    static QKLSID createWellKnownSID(WellKnownSIDs which, const QKLEID& eid = {});
    static QKLSID forUser(std::string_view name);
    /// The group whose members have `right`.
    static QKLSID forRight(Right right);
    /// Nothing unless `text` is exactly what `toString` gives for some SID.
    static std::optional<QKLSID> parse(std::string_view text);

    /// Whatever EID it carries.
    bool isWellKnownSID(WellKnownSIDs which) const;
    /// Nothing unless it was made by `forUser`.
    std::optional<std::string> userName() const;
    /// Nothing unless it was made by `forRight`.
    std::optional<Right> right() const;
    /// One word of printable ASCII, whatever the user's name is.
    std::string toString() const;
    auto operator<=>(const QKLSID&) const = default;

private:
    friend class QKLLocalSID;

    std::string m_text;
};

using WellKnown = QKLSID::WellKnownSIDs;
using QKLSIDSet = std::set<QKLSID>;

bool containsWellKnownSID(const QKLSIDSet& sids, WellKnown which);

/// An SID seen as tied to an environment.
class QKLLocalSID {
public:
    /// `Group` and `Admin` have every right, on their environment only.
    enum class PrincipalType { User = 1, Group = 2, Admin = 3, Agent = 4 };

    explicit QKLLocalSID(QKLSID sid);
    QKLLocalSID(int number, PrincipalType type, const QKLEID& eid);

    const QKLSID& getSID() const { return m_sid; }
    /// Invalid for an SID that carries none.
    QKLEID getEID() const;
    /// Whether it is the `Group` or `Admin` principal of its environment.
    bool rulesEnvironment() const;

private:
    QKLSID m_sid;
};

}  // namespace QKL
