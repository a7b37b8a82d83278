#pragma once

#include "QKLCore/QKLGUID.h"
#include "QKLCore/QKLRefCounter.h"

#include <string>
#include <vector>

namespace QKL {

/// A place where users are known. In a message: `id` and `name`.
struct QKLRealm {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLRealm& realm) const;
    };

    /// The realm of the agent's own users.
    static const QKLGUID systemRealmID;

    QKLGUID id;
    std::string name;
};

/// The authentication module of this agent.
class QKLAuthM : public virtual QKLRefCounter {
public:
    /// 0, or -1 unless the current token has full access.
    int getRealms(std::vector<QKLRealm>& realms) const;
};

class QKLLibFunctionality {
public:
    Ref<QKLAuthM> getAuthMLocal() const;
};

template <class Kit>
struct QKLFunctionality {
    static Kit kit() { return {}; }
};

}  // namespace QKL
