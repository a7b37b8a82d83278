#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

#include <string>

namespace QKL {

class QKLTlsIdentity;

/// Accepts pipes of one kind on a loop, which holds it from `listen` until `stop`.
class QKLGenericListenerPrototype : public virtual QKLRefCounter {
public:
    /// Is given each accepted pipe, attached but not yet initialized.
    using Delegate = QKLDelegate1FreeThreaded<int, Ref<QKLEventLoopPipePrototype>>;

    QKLGenericListenerPrototype();
    ~QKLGenericListenerPrototype() override;

    void advice(Delegate newClient);

    /// 0, or -1 with errno and the last error text set. With null arguments it resumes as it listened before.
    virtual int listen(const QKLConnectivityInfo* endpoint, const Ref<QKLEventLoopPrototype>& loop);
    /// Stops accepting until the next `listen`, but keeps the endpoint: callers wait in the backlog.
    void pause();
    virtual void stop();
    /// Where it listens; after a `listen` on port 0, with the port that it was given.
    const QKLConnectivityInfo& endpoint() const;

    virtual std::string defaultAddress() const = 0;
    virtual int defaultPort() const = 0;

protected:
    /// Somebody is waiting: accepts, and hands the pipes to the delegate.
    virtual void process();
    /// The next connection that waits, or null.
    QKLHandlePtr acceptClient();

    /// A bound socket, or null with errno and the last error text set. May complete `endpoint`.
    virtual QKLHandlePtr bindSocket(QKLConnectivityInfo& endpoint) = 0;
    virtual Ref<QKLEventLoopPipePrototype> makePipe() const = 0;

private:
    class Acceptor;

    const std::unique_ptr<Acceptor> m_acceptor;
    Delegate m_newClient;
    QKLConnectivityInfo m_endpoint;
};

class QKLNamedPipeListenerPrototype : public QKLGenericListenerPrototype {
public:
    std::string defaultAddress() const override;
    int defaultPort() const override { return 0; }

protected:
    QKLHandlePtr bindSocket(QKLConnectivityInfo& endpoint) override;
    Ref<QKLEventLoopPipePrototype> makePipe() const override;
};

/// The listener of the kind "SSL", which clients may reach by way of a proxy.
class QKLMultiplexedListenerPrototype : public QKLGenericListenerPrototype {
public:
    void setProxyAddress(const QKLConnectivityInfo& proxy);
    const QKLConnectivityInfo& getProxyAddress() const;

    std::string defaultAddress() const override;
    int defaultPort() const override;

protected:
    QKLHandlePtr bindSocket(QKLConnectivityInfo& endpoint) override;
    Ref<QKLEventLoopPipePrototype> makePipe() const override;

private:
    QKLConnectivityInfo m_proxy;
    std::shared_ptr<QKLTlsIdentity> m_identity;
};

}  // namespace QKL
