#pragma once

#include "QKLControl/accessers/QKLAccesserPool.h"
#include "QKLControl/accessers/QKLAccesserSingle.h"

namespace QKL {

/// Declares an operator. A plug-in keeps one for each of its operators:
///
///     const auto factory = makeRef<QKLOperatorFactory<Greeter>>("greeter");
///
/// The instances run in a pool with the three limits or, with `Pooled` 0, there is a single one. `NamespaceType` is
/// how the namespace of their replies is given: as an id (`int`) or as a name (`std::string`).
template <class Operator, class NamespaceType = int, int NormalLimit = 10, int UrgentLimit = 20, int HeavyLimit = 4,
          int Pooled = 1>
class QKLOperatorFactory : public QKLOpFactory {
public:
    explicit QKLOperatorFactory(const char* name, NamespaceType space = {}, int queueLimit = DEFAULT_QUEUE_LIMIT)
        : QKLOpFactory(name, queueLimit), m_namespace(std::move(space))
    {
    }

    Ref<QKLOperatorPrototype> newOperator() override
    {
        const Ref<QKLOperatorPrototype> instance = makeRef<Operator>();
        instance->setID(getID());
        instance->setNamespace(m_namespace);
        return instance;
    }

    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>& owner) override
    {
        const Ref<QKLOpFactory> factory(this);
        if constexpr (Pooled != 0)
            return makeRef<QKLAccesserPoolPrototype>(owner, factory, NormalLimit, UrgentLimit, HeavyLimit);
        else
            return makeRef<QKLAccesserSinglePrototype>(owner, factory);
    }

private:
    const NamespaceType m_namespace;
};

}  // namespace QKL
