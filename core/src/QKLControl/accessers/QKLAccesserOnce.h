#pragma once

#include "QKLControl/accessers/QKLAccesserSingle.h"

namespace QKL {

/// Wraps one channel and ends when that closes. It has no queue and keeps no records, so it reports no request
/// events. It stands in front of every client, and behind every instance as its way back.
class QKLAccesserOncePrototype : public QKLAccesserSinglePrototype {
public:
    QKLAccesserOncePrototype(const Ref<QKLOperatorPrototype>& owner, const Transport& transport);
    QKLAccesserOncePrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory,
                             bool sendConfiguration);
    /// `defaultWrite` is what `Write::Default` stands for.
    QKLAccesserOncePrototype(const QKLHandlePtr& read, const QKLHandlePtr& write,
                             const Ref<QKLOperatorPrototype>& owner, int defaultWrite);

    bool send(QKLMessage* message, int write = Write::Default) override;
    bool mayRefuse(const QKLMessage& message) const override { return !m_transport || m_transport->mayRefuse(message); }
    QKLMessage* receive() override;
    /// Nothing waits for the transport: what is sent goes to it at once.
    void transportReady(const Transport&) override {}
    void disconnect(const Transport& transport) override { endWith(transport); }
    /// It keeps no records, so nobody else would answer such a request: it is refused, as `send` would have refused
    /// it a moment later.
    void handleUndelivered(QKLMessageHolder message) override;
    const std::string& getID() const override { return m_id; }
    void setID(const std::string& id) override { m_id = id; }
    int reconfigure() override;
    bool handleDisconnected(const QKLMessage&) override { return false; }
    bool sendDisconnects() override { return true; }

protected:
    using QKLAccesserSinglePrototype::forgetMessage;
    void rememberMessage(QKLMessage*, const Transport&) override {}
    void forgetMessage(const QKLMessage&, std::string_view, const Transport&) override {}
    void disconnectMessages(const Transport&, RequestEvent) override {}
    void rememberOwnRequest(const QKLMessage&) override {}

private:
    std::string m_id;
    const int m_defaultSendArgument = Write::Queued;
    const bool m_sendConfiguration = false;
};

}  // namespace QKL
