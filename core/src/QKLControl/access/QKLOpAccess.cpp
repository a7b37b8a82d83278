#include "QKLControl/access/QKLOpAccess.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLHost.h"
#include "QKLControl/access/QKLExclusivePipe.h"
#include "QKLControl/access/QKLOpSyncConnection.h"

namespace QKL {

namespace {

constexpr const char* ONLY_SYNC =
    "Should never be called, only sync and not exclusive pipes should be asked from this access";

Ref<QKLSyncConnectionPrototype> syncConnection(const std::string& host,
                                               const Ref<QKLOperatorFunctionalPrototype>& caller, bool muteProgress)
{
    auto connection = makeRef<QKLOpSyncConnectionPrototype>(host, caller);
    connection->muteProgress(muteProgress);
    return connection;
}

}  // namespace

QKLOpSyncAccessPrototype::QKLOpSyncAccessPrototype(std::string address, Ref<QKLOperatorFunctionalPrototype> caller)
    : m_address(std::move(address)), m_operator(std::move(caller))
{
}

Ref<QKLOpSyncAccessPrototype>
QKLOpSyncAccessPrototype::createInstance(const std::string& address, const Ref<QKLOperatorFunctionalPrototype>& caller)
{
    return new QKLOpSyncAccessPrototype(address, caller);
}

bool QKLOpSyncAccessPrototype::isLocal(const QKLEID& eid) const
{
    return m_operator && eid == m_operator->getEID();
}

QKLConnectionInfo QKLOpSyncAccessPrototype::getConnInfo(const QKLEID&) const
{
    return {"SSL", m_address.empty() ? getConfigAgentAccessAddress() : m_address};
}

Ref<QKLSyncConnectionPrototype> QKLOpSyncAccessPrototype::getSyncConnection(const QKLEID&, const std::string&)
{
    return syncConnection(m_address, m_operator, m_muteProgress);
}

Ref<QKLAsyncConnectionPrototype> QKLOpSyncAccessPrototype::getAsyncConnection(const QKLEID&, const std::string&)
{
    QKL_ABORT(ONLY_SYNC);
}

Ref<QKLSyncConnectionPrototype> QKLOpSyncAccessPrototype::connectExclusiveSync(const QKLEID&, const QKLEID&,
                                                                               const Ref<QKLRequestHandlerPrototype>&,
                                                                               const QKLConnectivityInfo*)
{
    QKL_ABORT(ONLY_SYNC);
}

Ref<QKLAsyncConnectionPrototype> QKLOpSyncAccessPrototype::connectExclusiveAsync(const QKLEID&, const QKLEID&,
                                                                                 const Ref<QKLRequestHandlerPrototype>&,
                                                                                 const QKLConnectivityInfo*)
{
    QKL_ABORT(ONLY_SYNC);
}

QKLOpAccessAgentPrototype::QKLOpAccessAgentPrototype(const QKLConnectionInfo& agent,
                                                     Ref<QKLOperatorAsyncPrototype> caller, Ref<QKLEnvCache> cache)
    : m_operator(std::move(caller)), m_cache(std::move(cache)), m_agent(agent)
{
}

Ref<QKLOpAccessAgentPrototype> QKLOpAccessAgentPrototype::createInstance(const QKLConnectionInfo& agent,
                                                                         const Ref<QKLOperatorAsyncPrototype>& caller,
                                                                         const Ref<QKLEnvCache>& cache)
{
    return new QKLOpAccessAgentPrototype(agent, caller, cache);
}

Ref<QKLAsyncConnectionPrototype> QKLOpAccessAgentPrototype::getAsyncConnection(const QKLEID&, const std::string&)
{
    const auto pipe = getPipe(false, QKLEID::EID_INVALID);
    return pipe ? makeRef<QKLAsyncConnectionPrototype>(pipe, PipeUse::Shared) : nullptr;
}

Ref<QKLSyncConnectionPrototype> QKLOpAccessAgentPrototype::getSyncConnection(const QKLEID&, const std::string&)
{
    return syncConnection({}, m_operator, false);
}

Ref<QKLSyncConnectionPrototype> QKLOpAccessAgentPrototype::connectExclusiveSync(const QKLEID& agent, const QKLEID&,
                                                                                const Ref<QKLRequestHandlerPrototype>&,
                                                                                const QKLConnectivityInfo*)
{
    const auto pipe = getPipe(true, agent);
    return pipe ? makeRef<QKLPipeSyncConnectionPrototype>(pipe, PipeUse::Owned) : nullptr;
}

Ref<QKLAsyncConnectionPrototype> QKLOpAccessAgentPrototype::connectExclusiveAsync(
    const QKLEID& agent, const QKLEID&, const Ref<QKLRequestHandlerPrototype>&, const QKLConnectivityInfo* peer)
{
    QKL_ASSERT(m_operator);
    const auto pipe = makeRef<QKLExclusivePipePrototype>(m_operator, exclusivePeer(agent, peer));
    return makeRef<QKLAsyncConnectionPrototype>(pipe, PipeUse::Owned);
}

QKLConnectionInfo QKLOpAccessAgentPrototype::exclusivePeer(const QKLEID& agent, const QKLConnectivityInfo* peer) const
{
    if (const auto* withLogin = dynamic_cast<const QKLConnectionInfo*>(peer))
        return *withLogin;
    if (peer)
        return {peer->protocol, peer->address, peer->port};
    return {QKLOpPipePrototype::getClassName(), agent.isValid() ? agent.toString() : m_agent.address};
}

void QKLOpAccessAgentPrototype::addTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler)
{
    if (m_operator && m_operator->getEventLoop())
        m_operator->getEventLoop()->addHandler(handler);
}

void QKLOpAccessAgentPrototype::delTimeoutHandler(const Ref<QKLTimeoutHandlerPrototype>& handler)
{
    if (m_operator && m_operator->getEventLoop())
        m_operator->getEventLoop()->delHandler(handler);
}

Ref<QKLPipePrototype> QKLOpAccessAgentPrototype::getPipe(bool exclusive, const QKLEID&)
{
    QKL_ASSERT(m_operator && m_operator->getPipe());
    if (exclusive)
        return makeRef<QKLExclusivePipePrototype>(m_operator, m_agent);
    return m_operator->getPipe();
}

}  // namespace QKL
