#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"

namespace QKL {

/// The connection class `T` with its packets read by the pipe's event loop.
template <class T>
class QKLOperatorConnectionAsyncPrototype : public T {
public:
    using T::T;

    void init() override
    {
        T::init();
        this->getPipe()->setDefaultHandler(makeRef<OpDefaultHandler>(this));
    }

    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override
    {
        const Ref<QKLOperatorConnectionPrototype> self(this);
        T::disconnect(accesser);
        this->getPipe()->setDefaultHandler(nullptr);
    }

    int stopPacketMode() override { return -1; }
    int startPacketMode() override { return 0; }

private:
    /// Keeps the connection alive for as long as its pipe can deliver.
    class OpDefaultHandler : public QKLTaskHandlerPrototype {
    public:
        explicit OpDefaultHandler(QKLOperatorConnectionPrototype* connection) : m_connection(connection) {}

        void handle(QKLMessage* message) override
        {
            QKLMessageHolder held(message);
            if (const auto connection = m_connection)
                connection->send(held.release());
        }

        void closed(int) override
        {
            if (const auto connection = std::exchange(m_connection, nullptr))
                connection->close();
        }

    private:
        Ref<QKLOperatorConnectionPrototype> m_connection;
    };
};

}  // namespace QKL
