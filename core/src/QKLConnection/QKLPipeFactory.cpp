#include "QKLConnection/QKLPipeFactory.h"

#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLSSLPipe.h"

namespace QKL {
namespace {

template <class Pipe, class Listener>
pipeDescription_t describe(int defaultPort)
{
    return {[] { return makeRef<Pipe>(); }, [] { return makeRef<Listener>(); }, defaultPort, {}};
}

}  // namespace

QKLPipeFactory::QKLPipeFactory()
{
    registerClass(QKLNamedPipePrototype::getClassName(),
                  describe<QKLNamedPipePrototype, QKLNamedPipeListenerPrototype>(0));
    registerClass(QKLSSLPipePrototype::getClassName(),
                  describe<QKLSSLPipePrototype, QKLMultiplexedListenerPrototype>(QKLSSLPipePrototype::DEFAULT_PORT));
}

void QKLPipeFactory::registerClass(const std::string& kind, pipeDescription_t description)
{
    const std::lock_guard lock(m_mutex);
    m_kinds.insert_or_assign(kind, std::move(description));
}

int QKLPipeFactory::unregisterClass(const std::string& kind)
{
    const std::lock_guard lock(m_mutex);
    return m_kinds.erase(kind) != 0 ? 0 : -1;
}

Ref<QKLEventLoopPipePrototype> QKLPipeFactory::create(const std::string& kind, const QKLHandlePtr& handle) const
{
    const auto description = find(kind);
    auto pipe = description && description->makePipe ? description->makePipe() : nullptr;
    if (pipe && handle)
        pipe->attach(handle, handle);
    return pipe;
}

std::optional<pipeDescription_t> QKLPipeFactory::find(const std::string& kind) const
{
    const std::lock_guard lock(m_mutex);
    const auto entry = m_kinds.find(kind);
    return entry == m_kinds.end() ? std::nullopt : std::optional(entry->second);
}

QKLPipeFactory::Kinds::const_iterator QKLPipeFactory::begin() const
{
    return m_kinds.begin();
}

QKLPipeFactory::Kinds::const_iterator QKLPipeFactory::end() const
{
    return m_kinds.end();
}

QKLPipeFactory& getPipeFactory()
{
    // Never destroyed: operator threads may still connect while the process exits.
    static auto& factory = *new QKLPipeFactory;
    return factory;
}

}  // namespace QKL
