#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLControl/accessers/QKLPoolLimits.h"

namespace QKL {

/// Runs an operator as a pool of instances, started on demand, each of which works on one request at a time. An
/// instance is killed when its request is cancelled or times out, and after use when it is surplus or outdated.
///
/// An instance that sends sub-requests gets an index. They carry it as `src/index`, and their replies, which carry
/// it as `dst/index`, go straight back to that instance.
class QKLAccesserPoolPrototype : public QKLAccesserPrototype {
public:
    QKLAccesserPoolPrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory, int normalLimit,
                             int urgentLimit, int heavyLimit);
    ~QKLAccesserPoolPrototype() override;

    /// What is neither a request nor addressed to an instance is dropped.
    bool send(QKLMessage* message, int write = Write::Default) override;
    bool mayRefuse(const QKLMessage& message) const override;
    bool init() override;
    /// Replaces the idle instances at once, and the busy ones when they have finished.
    int reconfigure() override;
    int getState(QKLMessageIterator* at) override;
    /// A cancel kills the instance. A pool that ends reports nothing about the requests that it still had.
    int terminate(QKLMessage* cancelMessage, const Transport& transport) override;

    void handleIncoming(QKLMessage* message, const Transport& transport) override;
    void transportReady(const Transport& transport) override;
    void disconnect(const Transport& transport) override;
    void handleTimeout(const Transport& transport) override;

protected:
    Transport getFreeTransport() override;
    /// While the normal requests use all the instances that they may, and the first one waiting is normal.
    bool mustWait(bool warn) const override;
    int getTimeoutLimit(QKLMessage* request) override;
    int recalculatePriority(int priority, int timeout) override;
    void handleFinish(QKLMessage* answer, const Transport& transport) override;
    /// First cancels the instance's complex sub-requests.
    void disconnectMessages(const Transport& transport, RequestEvent reason) override;
    /// Keeps an instance that has finished for the next request, or kills it.
    virtual void freeTransport(const Transport& transport);
    /// Whether the time of an instance is up when its timer fires. If it is not, the timer waits for the rest.
    bool isOverdue(const Transport& transport);

    /// The system command that cancels `request`, wherever it runs.
    static QKLMessageHolder createCancelMessage(const QKLMessage& request);
    void rememberComplexRequestMessage(const QKLMessage& request, const Transport& transport);
    void forgetComplexRequestMessage(const QKLMessage& reply, const Transport& transport);

private:
    /// What the pool knows about one instance.
    struct trContext : QKLTrContext {
        /// Whether `message` ends the request that the instance runs.
        bool isAnsweredBy(const QKLMessage& message) const;
        /// The same for a final answer whose `requesterOf` is `from`.
        bool isAnsweredBy(const QKLMessage& answer, std::string_view from) const;

        std::uint32_t index = 0;  ///< 0 until its first sub-request
        std::uint32_t generation = 0;
        std::map<std::string, QKLMessageHolder, std::less<>> complex;  ///< unanswered complex sub-requests, by id

        // The request that it runs, or ran last.
        bool running = false;
        std::string requestID;
        std::string requester;
        PriorityClass priorityClass = PriorityClass::Normal;
        std::uint32_t timeout = 0;     ///< seconds of silence that it is allowed; 0 is no limit
        QKLClock::TimePoint deadline;  ///< when that silence will have lasted too long
        QKLClock::TimePoint alarm;     ///< when its timer fires, if it is armed
    };

    /// Inline, since nearly every step of a request asks for it, and an instance has its record from its start on.
    static trContext& getTrContext(const Transport& transport)
    {
        const auto& context = transport->getContext();
        return context ? static_cast<trContext&>(*context) : addTrContext(transport);
    }
    static trContext& addTrContext(const Transport& transport);

    bool hasRoomFor(PriorityClass wanted);
    bool hasNormalsAtLimit() const { return m_busy.size() - m_heavy >= m_limits.normal(); }
    void logNormalsExceeded() const;
    bool hasRoomForHeavy();
    /// The idle instance that is to serve the request at the front, or `m_free.rend()`.
    std::vector<Transport>::reverse_iterator idleForFront();
    /// An idle instance or a new one. When none can be started, `hopeless` tells whether waiting would help.
    Transport takeInstance(bool& hopeless);
    void retryLater();
    /// Takes an instance off the busy list, if it is there.
    void releaseSlot(const Transport& transport);
    std::size_t total() const { return m_busy.size() + m_free.size(); }
    void restartTimer(const Transport& transport);
    void killInstance(const QKLMessage& cancelMessage, const Transport& transport);
    static void discard(std::vector<Transport> instances);

    bool sendToInstance(int index, QKLMessageHolder message);
    void applyAnnouncement(const QKLMessage& announcement, const Transport& transport);
    void stampIndex(QKLMessage& subRequest, const Transport& transport);
    /// What `handleFinish` does with an answer that ends the instance's request.
    /// `hasRecords` false when it is known that no request of the instance is remembered any more.
    void finish(QKLMessage& answer, const Transport& transport, bool hasRecords = true);
    void cleanUpTransportMessages(const Transport& transport, bool hasRecords);
    void announceLoss(const Transport& transport);

    QKLPoolLimits m_limits;
    std::vector<Transport> m_busy;  ///< also those that were killed and have not closed yet
    std::vector<Transport> m_free;  ///< the most recently used last
    std::uint32_t m_heavy = 0;      ///< how many of the busy ones have a heavy request
    std::uint32_t m_generation = 0;
    std::uint32_t m_lastIndex = 0;
    Ref<QKLTimeoutHandlerPrototype> m_retry;  ///< does not hold the pool
};

}  // namespace QKL
