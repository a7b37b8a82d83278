#pragma once

#include "QKLControl/access/QKLOpRequestHandler.h"
#include "QKLControl/operators/QKLOpFactory.h"

namespace QKL {

/// Carries out the two system commands that would block the director: `distribute`, which gets an agent running on a
/// remote Windows host, and `uninstall`, which removes this one. Both need `Right::Distribute`.
class QKLSystemOperatorPrototype : public QKLOperatorAsyncPrototype {
public:
    QKLSystemOperatorPrototype();

    // Both answer 0 with the EID of the agent on that host, or -1 with the last error text set.
    /// Starts the agent's service there, or installs it, and checks that it answers.
    int distributeSystem(const QKLConnectionInfo& target, const Ref<QKLOpRequestHandlerPrototype>& handler,
                         QKLEID& eid);
    /// Tries to log in over TLS, on the default port, until the timeout "connectivity_check" has run out.
    int checkConnectivity(const QKLConnectionInfo& target, QKLEID& eid);

private:
    static constexpr const char* DISTRIBUTE = "distribute";
    static constexpr const char* CONNECTIVITY_CHECK = "connectivity_check";

    void distribute(QKLMessageIterator* request, QKLMessageIterator* reply);
    void uninstall(QKLMessageIterator* request, QKLMessageIterator* reply);
};

/// The factory of the operator "system". The library lists one when it is loaded. A director's end empties that list,
/// so a host that starts another director makes another.
Ref<QKLOpFactory> createSystemOperatorFactory();

}  // namespace QKL
