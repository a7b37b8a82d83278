#pragma once

#include "QKLSecurity/QKLToken.h"

#include <vector>

namespace QKL {

class QKLMessage;

/// Decides what the calling thread's current token may do. A token has what its groups grant (`WellKnown::FullAccess`,
/// `QKLSID::forRight`) and what this agent's configuration grants its user; the agent's own has everything.
class QKLAccessChecker {
public:
    static QKLAccessChecker& getClientContext();

    bool hasFullAccess() const;
    // 0 when allowed, else -1. Without an EID the agent's own environment is meant.
    int accessCheck(Right right) const;
    int accessCheck(const QKLEID& eid, Right right) const;
    int accessCheck(const QKLEID& eid, const std::vector<Right>& all) const;

    /// Takes the users' rights from this configuration, for the calling thread alone and until the process-wide
    /// configuration next changes: an operator's copy may be stale. The thread that sets the process-wide
    /// configuration always goes by that, whatever its operators bring.
    void reconfigure(const QKLMessage& configuration);
};

inline bool hasRight(Right right)
{
    return QKLAccessChecker::getClientContext().accessCheck(right) == 0;
}

}  // namespace QKL
