// The access objects of operators. Each holds its operator, so an operator that keeps one tells it
// `disconnectOperator` in its own `disconnect`.
#pragma once

#include "QKLControl/access/QKLOperatorAsync.h"
#include "QKLRequest/QKLAccess.h"

#include <string>

namespace QKL {

/// For a functional operator on a thread of its own, which may block. It has only synchronous connections; to ask
/// it for any other stops the process.
///
///     QKLOpSyncAccessPrototype::createInstance("", this)->getSyncConnection()->call(
///         question.release(), makeRef<QKLOpRequestSyncHandlerPrototype>(request, reply, this, QKLErrors));
class QKLOpSyncAccessPrototype : public QKLAccessPrototype {
public:
    /// Requests go to the agent `address` (an EID, or "master"); with an empty one, to this agent.
    static Ref<QKLOpSyncAccessPrototype> createInstance(const std::string& address,
                                                        const Ref<QKLOperatorFunctionalPrototype>& caller);

    bool isLocal(const QKLEID& eid) const override;
    QKLConnectionInfo getConnInfo(const QKLEID& eid) const override;
    Ref<QKLSyncConnectionPrototype> getSyncConnection(const QKLEID& = {}, const std::string& = {}) override;

    Ref<QKLAsyncConnectionPrototype> getAsyncConnection(const QKLEID&, const std::string&) override;
    Ref<QKLSyncConnectionPrototype> connectExclusiveSync(const QKLEID&, const QKLEID&,
                                                         const Ref<QKLRequestHandlerPrototype>&,
                                                         const QKLConnectivityInfo*) override;
    Ref<QKLAsyncConnectionPrototype> connectExclusiveAsync(const QKLEID&, const QKLEID&,
                                                           const Ref<QKLRequestHandlerPrototype>&,
                                                           const QKLConnectivityInfo*) override;
    void addTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>&) override {}
    void delTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>&) override {}

    /// For the connections made from now on. At first they ask for no progress.
    void muteProgress(bool mute) { m_muteProgress = mute; }
    void disconnectOperator() { m_operator.reset(); }

protected:
    QKLOpSyncAccessPrototype(std::string address, Ref<QKLOperatorFunctionalPrototype> caller);

private:
    const std::string m_address;
    Ref<QKLOperatorFunctionalPrototype> m_operator;
    bool m_muteProgress = true;
};

/// For an asynchronous operator, between its `init` and its `disconnect`.
class QKLOpAccessAgentPrototype : public QKLAccessPrototype {
public:
    /// Exclusive connections lead to `agent`, unless an asynchronous one is told otherwise.
    static Ref<QKLOpAccessAgentPrototype> createInstance(const QKLConnectionInfo& agent,
                                                         const Ref<QKLOperatorAsyncPrototype>& caller,
                                                         const Ref<QKLEnvCache>& cache);

    bool isLocal(const QKLEID&) const override { return false; }
    QKLConnectionInfo getConnInfo(const QKLEID&) const override { return m_agent; }
    Ref<QKLAsyncConnectionPrototype> getAsyncConnection(const QKLEID& = {}, const std::string& = {}) override;
    Ref<QKLSyncConnectionPrototype> getSyncConnection(const QKLEID& = {}, const std::string& = {}) override;
    Ref<QKLSyncConnectionPrototype> connectExclusiveSync(const QKLEID& agent = {}, const QKLEID& = {},
                                                         const Ref<QKLRequestHandlerPrototype>& = nullptr,
                                                         const QKLConnectivityInfo* = nullptr) override;
    /// To `peer`, with its login when it is a `QKLConnectionInfo`; without one, to the group's `agent`.
    Ref<QKLAsyncConnectionPrototype> connectExclusiveAsync(const QKLEID& agent = {}, const QKLEID& = {},
                                                           const Ref<QKLRequestHandlerPrototype>& = nullptr,
                                                           const QKLConnectivityInfo* peer = nullptr) override;
    void addTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler) override;
    void delTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler) override;

    const Ref<QKLEnvCache>& getCache() const { return m_cache; }
    void disconnectOperator() { m_operator.reset(); }

protected:
    QKLOpAccessAgentPrototype(const QKLConnectionInfo& agent, Ref<QKLOperatorAsyncPrototype> caller,
                              Ref<QKLEnvCache> cache);

    virtual Ref<QKLPipePrototype> getPipe(bool exclusive, const QKLEID& eid);

private:
    QKLConnectionInfo exclusivePeer(const QKLEID& agent, const QKLConnectivityInfo* peer) const;

    Ref<QKLOperatorAsyncPrototype> m_operator;
    const Ref<QKLEnvCache> m_cache;
    const QKLConnectionInfo m_agent;
};

}  // namespace QKL
