#pragma once

#include "QKLConnection/QKLFeed.h"
#include "QKLControl/accessers/QKLTransportBase.h"
#include "QKLControl/operators/QKLOperator.h"

#include <vector>

namespace QKL {

/// One of two linked ends that join an accesser to an instance on the same loop. What is sent arrives on a later
/// pass, never on the sender's stack. The ends hold each other until one of them is closed.
class QKLFakedTransport : public QKLTransportBase {
public:
    /// With this many messages waiting, requests are refused. Replies and events never are: nobody would hear of it.
    static constexpr std::size_t QUEUE_LIMIT = 64;

    /// The accesser's end.
    explicit QKLFakedTransport(const Ref<QKLAccesserPrototype>& accesser);
    /// The instance's end. It makes the accesser through which the instance posts; see `getAccesser`.
    explicit QKLFakedTransport(const Ref<QKLOperatorPrototype>& instance);

    ~QKLFakedTransport() override;

    void linkTo(const Ref<QKLFakedTransport>& other);
    /// From now on the requests that this end delivers wait while an output that they fill is full, unless what sent
    /// them waits itself, and the end is busy meanwhile: its accesser keeps further requests.
    void waitForReaders();

    /// Not available: waiting here would stop the very loop that has to deliver.
    int readMessage(QKLMessage*& message) override;
    bool send(QKLMessage* message, int direct) override;
    /// Refused only when closed. Such messages are few, each for a request that this end has taken, and the limit is
    /// there to hold requests back.
    bool sendAside(QKLMessage* message) override;
    bool mayRefuse(const QKLMessage& message) const override;
    /// With `QUEUE_LIMIT` messages queued, or while an output holds this end.
    bool getBusy() const override;
    void startReading() override;
    void stopReading() override;
    bool isConnected() const override;
    /// Closes both ends. What has not been delivered is dropped.
    void forceClose() override;

private:
    void assertLoopThread() const;
    void defer(void (QKLFakedTransport::*member)());
    void enqueue(QKLMessageHolder message);
    void dispatch();
    void resume();
    void close();

    struct Queued {
        QKLMessageHolder message;
        Ref<QKLFeed> feed;  ///< that of the pipe which the message came from, so that the peer's output can hold it
        std::uint64_t answered;  ///< by the feed then
    };

    const Ref<QKLEventLoopPrototype> m_loop;
    Ref<QKLFakedTransport> m_peer;
    std::vector<Queued> m_queue;
    Ref<QKLFeed> m_feed;  ///< null unless it waits for readers
    bool m_dispatchDue = false;
};

}  // namespace QKL
