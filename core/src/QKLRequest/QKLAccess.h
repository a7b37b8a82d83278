#pragma once

#include "QKLConnection/QKLAsyncConnection.h"
#include "QKLConnection/QKLSyncConnection.h"
#include "QKLConnection/QKLTimeoutHandler.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "QKLEnvironment/QKLEnvCache.h"
#include "QKLEnvironment/QKLVocabulary.h"
#include "QKLRequest/QKLRequestHandler.h"

#include <string>

namespace QKL {

/// Where code that calls operators gets its connections from.
class QKLAccessPrototype : public virtual QKLRefCounter {
public:
    virtual Ref<QKLAccessPrototype> getAccess();
    /// The environment of the agent at the near end.
    virtual QKLEID getRootEID() const;
    virtual bool isLocal(const QKLEID& eid) const = 0;
    virtual QKLConnectionInfo getConnInfo(const QKLEID& eid) const = 0;
    virtual Ref<QKLEnvCache> getEnvCache() const;

    // The agent routes the requests on these connections, each by its targets and its `dst`.
    virtual Ref<QKLAsyncConnectionPrototype> getAsyncConnection(const QKLEID& eid = {},
                                                                const std::string& target = {}) = 0;
    virtual Ref<QKLSyncConnectionPrototype> getSyncConnection(const QKLEID& eid = {},
                                                              const std::string& target = {}) = 0;

    // A private link to one agent, which lasts until the connection is closed or dropped. Requests may be posted
    // at once; when the link cannot be made, they fail.
    virtual Ref<QKLSyncConnectionPrototype>
    connectExclusiveSync(const QKLEID& agent = {}, const QKLEID& environment = {},
                         const Ref<QKLRequestHandlerPrototype>& handler = nullptr,
                         const QKLConnectivityInfo* peer = nullptr) = 0;
    virtual Ref<QKLAsyncConnectionPrototype>
    connectExclusiveAsync(const QKLEID& agent = {}, const QKLEID& environment = {},
                          const Ref<QKLRequestHandlerPrototype>& handler = nullptr,
                          const QKLConnectivityInfo* peer = nullptr) = 0;

    virtual void addTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler) = 0;
    virtual void delTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler) = 0;

    /// The vocabulary of this host's agent, or of one of its plug-ins; null when it cannot be read.
    Ref<QKLVocMap> getVocabulary(const QKLEID& eid) const;
    Ref<QKLVocMap> getVocabulary(const QKLEID& eid, const std::string& name) const;
};

}  // namespace QKL
