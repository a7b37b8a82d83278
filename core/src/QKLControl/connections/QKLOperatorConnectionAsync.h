#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"
#include "QKLControl/connections/QKLRawStream.h"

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

    int stopPacketMode() override
    {
        auto stream = QKLRawStream::open(this->getPipe());
        if (!stream)
            return -1;
        m_stream = std::move(stream);
        if (const auto accesser = this->getAccesser())
            accesser->stopReading();
        return 0;
    }

    int startPacketMode() override
    {
        dropStream();
        if (const auto accesser = this->getAccesser())
            accesser->startReading();
        return 0;
    }

    QKLHandlePtr getStreamModeHandle() override { return m_stream ? m_stream->handle() : nullptr; }

protected:
    void dropStream() override { m_stream.reset(); }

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

    std::unique_ptr<QKLRawStream> m_stream;
};

}  // namespace QKL
