// How clients get in: one listener for each pipe kind, and an accesser for each pipe that it accepts.
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLControl/connections/QKLNamedPipeInOperatorConnection.h"
#include "QKLControl/connections/QKLOperatorConnectionFactory.h"
#include "QKLControl/director/QKLDirector.h"

namespace QKL {
namespace {

struct ListenerSetting {
    QKLConnectivityInfo endpoint;
    QKLConnectivityInfo proxy;
};
using ListenerSettings = std::map<std::string, ListenerSetting>;

/// Null for a kind that is unknown or cannot listen.
Ref<QKLGenericListenerPrototype> makeListener(const std::string& kind)
{
    const auto description = getPipeFactory().find(kind);
    return description && description->makeListener ? description->makeListener() : nullptr;
}

std::optional<QKLConnectivityInfo> defaultEndpoint(const std::string& kind)
{
    const auto probe = makeListener(kind);
    if (!probe)
        return std::nullopt;
    return QKLConnectivityInfo(kind, probe->defaultAddress(), probe->defaultPort());
}

QKLConnectivityInfo readEndpoint(const QKLMessageIterator& at)
{
    return {std::string(at.value(Tag::Protocol).value_or("")), std::string(at.value(Tag::Address).value_or("")),
            at.intValue(Tag::Port).value_or(0)};
}

bool isComplete(const QKLConnectivityInfo& endpoint)
{
    return !endpoint.protocol.empty() && !endpoint.address.empty();
}

std::optional<ListenerSetting> readListener(const QKLMessageIterator& entry)
{
    ListenerSetting setting{readEndpoint(entry), {}};
    auto& endpoint = setting.endpoint;
    if (!entry.contains(Tag::Address)) {
        const auto fallback = defaultEndpoint(endpoint.protocol).value_or(QKLConnectivityInfo());
        endpoint.address = fallback.address;
        if (endpoint.port == 0)
            endpoint.port = fallback.port;
    } else if (const auto proxy = entry.child("proxy")) {
        setting.proxy = readEndpoint(*proxy);
        if (!isComplete(setting.proxy))
            return std::nullopt;
    }
    return isComplete(endpoint) ? std::optional(setting) : std::nullopt;
}

ListenerSettings readListeners(const QKLMessageIterator& list)
{
    ListenerSettings settings;
    for (const auto entry : list.children("listener")) {
        if (const auto setting = readListener(entry))
            settings[setting->endpoint.protocol] = *setting;
    }
    return settings;
}

ListenerSettings defaultListeners()
{
    ListenerSettings settings;
    for (const auto& [kind, description] : getPipeFactory()) {
        if (const auto endpoint = defaultEndpoint(kind))
            settings[kind] = {*endpoint, description.proxy};
    }
    return settings;
}

std::string describe(const QKLConnectivityInfo& endpoint)
{
    return formatText("%s:%s:%d", endpoint.protocol, endpoint.address, endpoint.port);
}

std::string describePeer(const QKLEventLoopPipePrototype& pipe)
{
    QKLConnectivityInfo peer;
    return pipe.getPeerInfo(peer) == 0 ? describe(peer) : "unknown";
}

Ref<QKLOperatorConnectionFactory> makeConnectionFactory(const std::string& id, bool isLocal)
{
    if (isLocal)
        return makeRef<QKLOperatorConnectionFactoryT<QKLNamedPipeInOperatorConnectionPrototype>>(id.c_str());
    return makeRef<QKLOperatorConnectionFactoryT<QKLInOperatorConnectionPrototype>>(id.c_str());
}

}  // namespace

int QKLDirectorPrototype::client_uniq = 0;

int QKLDirectorPrototype::initListeners()
{
    if (m_stopping)
        return 0;
    const auto section = configurationSection(m_configuration.get(), m_id);
    const auto list = section ? section->child("listeners") : std::nullopt;
    const bool isConfigured = list && list->contains("listener");
    const auto wanted = isConfigured ? readListeners(*list) : defaultListeners();

    // All that has to go goes first: a new listener may want its address.
    std::erase_if(m_listeners, [&](const auto& entry) {
        const auto& [kind, open] = entry;
        const auto setting = wanted.find(kind);
        const bool stays = setting != wanted.end() && setting->second.endpoint == open.endpoint &&
                           (setting->second.proxy == open.proxy || !isConfigured);
        if (!stays)
            open.listener->stop();
        return !stays;
    });

    for (const auto& [kind, setting] : wanted) {
        if (!m_listeners.contains(kind))
            openListener(kind, {makeListener(kind), setting.endpoint, setting.proxy});
    }
    return 0;
}

void QKLDirectorPrototype::openListener(const std::string& kind, listener_t entry)
{
    if (!entry.listener)
        return;

    // The listener does not hold the director, which stops it before going away.
    entry.listener->advice([this](const Ref<QKLEventLoopPipePrototype>& pipe) { return newClient(pipe); });
    auto* const multiplexed = dynamic_cast<QKLMultiplexedListenerPrototype*>(entry.listener.get());
    if (multiplexed && !entry.proxy.protocol.empty())
        multiplexed->setProxyAddress(entry.proxy);

    if (entry.listener->listen(&entry.endpoint, getEventLoop()) == 0)
        m_listeners.emplace(kind, std::move(entry));
    else  // the configuration stands all the same, so this line is all that tells of the failure
        QKL_LOG(Warning, "Can't listen on %s : %s", describe(entry.endpoint), getErrorMessage());
}

void QKLDirectorPrototype::stopListeners()
{
    for (const auto& entry : std::exchange(m_listeners, {}))
        entry.second.listener->stop();
}

std::optional<QKLConnectivityInfo> QKLDirectorPrototype::listeningOn(const std::string& kind) const
{
    const auto found = m_listeners.find(kind);
    return found != m_listeners.end() ? std::optional(found->second.listener->endpoint()) : std::nullopt;
}

std::string QKLDirectorPrototype::newClientID() const
{
    return formatText("%s%d-%s", CLIENT_PREFIX, ++client_uniq, getEID());
}

int QKLDirectorPrototype::newClient(const Ref<QKLEventLoopPipePrototype>& pipe)
{
    if (m_stopping)
        return -1;
    for (const auto& handle : {pipe->getReadHandle(), pipe->getWriteHandle()}) {
        if (handle)
            handle->closeOnFork(true);
    }

    const std::string id = newClientID();
    const bool isLocal = pipe->getPipeType() == QKLNamedPipePrototype::getClassName();
    const auto factory = makeConnectionFactory(id, isLocal);
    factory->setPipe(pipe);

    const bool sendConfiguration = !isLocal;
    const auto accesser = makeRef<QKLAccesserOncePrototype>(this, Ref<QKLOpFactory>(factory), sendConfiguration);
    accesser->setUseFakedTransport(true);
    accesser->setQueueLimit(m_clientQueueLimit);
    accesser->setID(id);
    if (!accesser->init()) {
        QKL_LOG(Error, "cannot accept new client");
        return -1;
    }
    QKLAccessersMap.emplace(id, accesser);
    QKL_LOG(Info, "new client: %s from %s", id, describePeer(*pipe));
    return 0;
}

int QKLDirectorPrototype::newSshClient(const Ref<QKLEventLoopPipePrototype>& pipe)
{
    if (m_stopping)
        return -1;

    const std::string id = newClientID();
    const auto accesser =
        makeRef<QKLAccesserOncePrototype>(pipe->getReadHandle(), pipe->getWriteHandle(), this, Write::Queued);
    pipe->detach();
    accesser->setQueueLimit(m_clientQueueLimit);
    accesser->setID(id);
    QKLAccessersMap.emplace(id, accesser);
    accesser->send(genPacket(id, Priority::Normal, "0", Version::Current));  // tells the peer its id
    QKL_LOG(Info, "new SSH client: %s", id);
    return 0;
}

}  // namespace QKL
