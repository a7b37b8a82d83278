#pragma once

#include "QKLControl/accessers/QKLAccesser.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace QKL {

/// Keeps one instance alive, which may work on many requests at once. When it is lost, its requests are reported
/// and, after a pause, one attempt is made to start another. While there is none, a request that comes makes another
/// attempt. One that fails for a shortage is tried again after a pause; one that fails otherwise fails the requests
/// that wait, since they would wait for ever.
class QKLAccesserSinglePrototype : public QKLAccesserPrototype, public QKLTimeoutHandlerPrototype {
public:
    static constexpr int RECONNECT_SECONDS = 3;

    QKLAccesserSinglePrototype(const Ref<QKLOperatorPrototype>& owner, const Transport& transport);
    /// The instance is started by `init`.
    QKLAccesserSinglePrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory);
    /// Works on the two handles at once. When it cannot, it is left without a transport.
    QKLAccesserSinglePrototype(const QKLHandlePtr& read, const QKLHandlePtr& write,
                               const Ref<QKLOperatorPrototype>& owner);
    ~QKLAccesserSinglePrototype() override;

    /// A message too large for the channel is reported as `RequestEvent::LimitExceeded`, and goes no further. The
    /// answers to the instance's own requests that are still open wait beyond the queue limit, but not in a link: those
    /// are the far side's.
    bool send(QKLMessage* message, int write = Write::Default) override;
    bool init() override;
    void disconnect(const Transport& transport) override;
    /// Also sends the configuration to the running instance.
    int reconfigure() override;
    /// A cancel message is passed on to the instance, which is left to act on it. The canceller has its answer from
    /// the owner, so the instance's answer to the cancel goes no further. While one for a request is on its way, the
    /// instance is given no other for that request.
    int terminate(QKLMessage* cancelMessage, const Transport& transport) override;
    void handleIncoming(QKLMessage* message, const Transport& transport) override;
    bool handleDisconnected(const QKLMessage& notice) override;
    int stopReading() override;
    int startReading() override;

    /// Null while there is no instance.
    const Transport& getTransport() const { return m_transport; }

protected:
    Transport getFreeTransport() override;
    /// The pause after a loss is over.
    void timeoutEvent(std::int64_t cookie, unsigned firings) override;
    int reconfigure(bool sendConfiguration);
    /// Lets go of a transport that has closed, and tells the owner that this was the end.
    void endWith(const Transport& transport);
    /// Tries to start an instance for the requests that wait, unless an attempt is due later anyway.
    void restart();
    void restartLater();
    /// Notes a request that the instance makes, whose answers may then wait beyond the queue limit until its final one.
    virtual void rememberOwnRequest(const QKLMessage& request);

    Transport m_transport;

private:
    /// A cancel that went to the instance: whose request it names.
    struct PassedCancel {
        std::string request;
        std::string canceller;

        bool operator==(const PassedCancel&) const = default;
    };

    using PassedCancels = std::map<std::string, PassedCancel, std::less<>>;

    /// Whether the instance waits for this answer. A final one is then no longer waited for.
    bool isAwaited(const QKLMessage& message);
    bool queuePastLimit(QKLMessageHolder message);

    bool m_restartDue = false;  ///< the timer will try
    /// The cancels whose answers are awaited, by the ids under which they went to the instance; null while there are
    /// none, as for nearly every accesser.
    std::unique_ptr<PassedCancels> m_passedCancels;
    /// The ids of the instance's own requests that have had no final answer yet.
    std::set<std::string, std::less<>> m_openRequests;
};

}  // namespace QKL
