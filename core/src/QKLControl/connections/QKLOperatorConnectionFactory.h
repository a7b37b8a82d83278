#pragma once

#include "QKLControl/connections/QKLOperatorConnectionAsync.h"

namespace QKL {

/// Makes a connection, under the factory's own id, on the pipe that it was last given. It is never listed, and
/// makes no accessers.
class QKLOperatorConnectionFactory : public QKLOpFactory {
public:
    explicit QKLOperatorConnectionFactory(const char* id) : QKLOpFactory(id) {}

    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>&) override { return nullptr; }

    void setPipe(const Ref<QKLEventLoopPipePrototype>& pipe) { m_pipe = pipe; }
    const Ref<QKLEventLoopPipePrototype>& getPipe() const { return m_pipe; }

protected:
    template <class T>
    Ref<T> newConnection() const
    {
        return makeRef<QKLOperatorConnectionAsyncPrototype<T>>(getID(), m_pipe, 0, std::string());
    }

private:
    Ref<QKLEventLoopPipePrototype> m_pipe;
};

template <class T>
class QKLOperatorConnectionFactoryT : public QKLOperatorConnectionFactory {
public:
    using QKLOperatorConnectionFactory::QKLOperatorConnectionFactory;

    Ref<QKLOperatorPrototype> newOperator() override { return newConnection<T>(); }
};

}  // namespace QKL
