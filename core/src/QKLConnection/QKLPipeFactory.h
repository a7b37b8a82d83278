#pragma once

#include "QKLConnection/QKLListener.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace QKL {

struct pipeDescription_t {
    std::function<Ref<QKLEventLoopPipePrototype>()> makePipe;
    std::function<Ref<QKLGenericListenerPrototype>()> makeListener;  ///< empty for a kind that cannot listen
    int defaultPort = 0;
    QKLConnectivityInfo proxy;
};

/// The pipe kinds by name; "NamedPipe" and "SSL" are there from the start.
class QKLPipeFactory {
public:
    using Kinds = std::map<std::string, pipeDescription_t>;

    QKLPipeFactory();

    void registerClass(const std::string& kind, pipeDescription_t description);
    int unregisterClass(const std::string& kind);
    /// A pipe of that kind, attached to `handle` when one is given; null for an unknown kind. Any thread.
    Ref<QKLEventLoopPipePrototype> create(const std::string& kind, const QKLHandlePtr& handle = nullptr) const;
    /// Any thread.
    std::optional<pipeDescription_t> find(const std::string& kind) const;

    /// Only on the thread that registers and unregisters.
    Kinds::const_iterator begin() const;
    Kinds::const_iterator end() const;

private:
    mutable std::mutex m_mutex;
    Kinds m_kinds;
};

QKLPipeFactory& getPipeFactory();

}  // namespace QKL
