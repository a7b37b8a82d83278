#pragma once

#include "QKLControl/accessers/QKLRequestQueue.h"
#include "QKLControl/accessers/QKLTransportBase.h"
#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLCore/QKLHandle.h"
#include "QKLCore/QKLLibrary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

class QKLTransportPrototype;

/// The handle through which anything reaches an operator. It queues requests by priority, hands them to the
/// operator's instances, and tells its owner what becomes of each. It belongs to the thread of its owner's loop.
///
/// The owner may call back into the accesser from `notify`, `handleIncoming` and `disconnect`.
class QKLAccesserPrototype : public virtual QKLRefCounter {
public:
    using Transport = Ref<QKLTransportBase>;

    explicit QKLAccesserPrototype(const Ref<QKLOperatorPrototype>& owner, const Ref<QKLOpFactory>& factory = nullptr);
    ~QKLAccesserPrototype() override;

    /// Takes the message. False: it was refused and is gone, and nobody has been told. A request that is dropped and
    /// reported to the owner has had its answer.
    virtual bool send(QKLMessage* message, int write = Write::Default);
    /// False only when `send` would surely take this message now. A class whose `send` refuses for more reasons than
    /// its base's says so here too.
    virtual bool mayRefuse(const QKLMessage&) const { return true; }
    /// Waits for one message from the far side, which the caller owns; null when there is no such thing.
    virtual QKLMessage* receive();
    virtual bool init() = 0;
    /// Cancels the requests with this id from `source`: a queued one is reported cancelled, and a running one is
    /// cancelled by its instance. 0 when there was either.
    virtual int cancel(const std::string& id, const std::string& source, QKLMessage* cancelMessage, bool anySource);
    virtual const std::string& getID() const;
    virtual void setID(const std::string& id);
    virtual int reconfigure() = 0;
    /// Adds a `state` element below the cursor.
    virtual int getState(QKLMessageIterator* at);
    /// With a cancel message, which stays the caller's: cancels what `transport` runs. With neither: ends the
    /// accesser, which comes back, perhaps within this call, through the owner's `disconnect`.
    virtual int terminate(QKLMessage* cancelMessage, const Transport& transport);
    /// Offers the notice that somebody is gone.
    virtual bool handleDisconnected(const QKLMessage& notice);
    /// Whether everybody is to be told when this accesser goes.
    virtual bool sendDisconnects();
    /// Whether this is a link to another agent, whose messages are not to be trusted like an operator's.
    virtual bool isRemote() const { return false; }
    virtual int stopReading();
    virtual int startReading();

    // What a transport reports.
    virtual void handleIncoming(QKLMessage* message, const Transport& transport);
    virtual void transportReady(const Transport& transport);
    virtual void disconnect(const Transport& transport) = 0;
    virtual void handleTimeout(const Transport& transport);
    /// A message that the transport took and could not hand on, as the instance went meanwhile. The loss of a request
    /// that the accesser remembers is reported with that of the instance, so by default nothing is done.
    virtual void handleUndelivered(QKLMessageHolder message);

    void setQueueLimit(int limit);
    int getQueueLimit() const;
    void enablePerformanceMonitoring(bool on);
    void clearPerformanceMonitoringData();
    /// Runs instances on the owner's thread instead of on threads of their own.
    void setUseFakedTransport(bool use);
    bool getUseFakedTransport() const;
    /// Keeps the operator's library loaded while this accesser or one of its threads lives.
    void setLibraryGuard(QKLLibraryPtr library);
    const Ref<QKLOperatorPrototype>& getOperator() const;

    static void logDroppedMessage(std::string_view prefix, const QKLMessage* message);

protected:
    /// A request that an instance is working on.
    struct rememberedMessage_t {
        Transport transport;
        QKLMessageHolder message;  ///< a copy
        std::uint32_t start;       ///< `timeGetTime` when it was dispatched
    };

    static constexpr int NO_TIMEOUT_LIMIT = -1;

    /// Hands queued requests to instances for as long as there are both.
    virtual void unqueue();
    /// The transport that is to take the first queued request, or null when it has to wait.
    virtual Transport getFreeTransport() = 0;
    /// True only when `getFreeTransport` would surely give null now, which the accesser can tell without the call.
    /// With `warn`, it then logs what that call would have.
    virtual bool mustWait(bool /*warn*/) const { return false; }
    /// The seconds that the instance is told it has for this request, or `NO_TIMEOUT_LIMIT`.
    virtual int getTimeoutLimit(QKLMessage* request);
    /// The priority of a request that brings a timeout of its own.
    virtual int recalculatePriority(int priority, int timeout);
    /// A final answer has arrived and is about to go to the owner.
    virtual void handleFinish(QKLMessage* answer, const Transport& transport);

    /// Whether the queue may refuse what `send` hands it.
    bool mayRefuseQueued() const { return m_terminated || m_queueLimit == 0 || isFull(); }
    /// Starts one instance; null when that fails, with errno set.
    virtual Transport opStart();
    /// Answers a request that waited for an instance that cannot be started, for a reason that waiting would not
    /// mend. As a lost request, unless the accesser can tell more.
    virtual void answerUnstartable(QKLMessageHolder request);
    /// Whether a start failed for want of descriptors, memory, threads or processes, and so may succeed later.
    static bool isShortage(int error);
    /// A pipe transport that works on the owner's loop; null when that fails.
    virtual Transport createTransport(const QKLHandlePtr& read, const QKLHandlePtr& write, int id);
    /// What `createTransport` does with the transport that it has made.
    Transport openTransport(const Ref<QKLTransportPrototype>& transport, const QKLHandlePtr& read,
                            const QKLHandlePtr& write);

    /// Keeps a copy of a request that has an id and wants a reply.
    virtual void rememberMessage(QKLMessage* message, const Transport& transport);
    /// Forgets the requests from `source` that `answer` ends.
    virtual void forgetMessage(const QKLMessage& answer, std::string_view source, const Transport& transport);
    /// What the base's `forgetMessage` does. Gives the number of records that the transport has left.
    std::size_t forgetRecords(const QKLMessage& answer, std::string_view source, const Transport& transport);
    /// Forgets the request that `answer` belongs to.
    void forgetMessage(const QKLMessage& answer, const Transport& transport);
    /// Reports and forgets the requests of an instance that is gone. `RequestEvent::None` asks the transport why.
    virtual void disconnectMessages(const Transport& transport, RequestEvent reason);
    /// Forgets the requests of an instance without a report, and returns them.
    std::vector<QKLMessageHolder> takeRemembered(const Transport& transport);
    /// Adds each transport that runs such a request, once; says whether there is any.
    virtual bool findTransports(const std::string& id, const std::string& source, std::vector<Transport>& found,
                                bool anySource);
    static bool cmpMessage(const QKLMessage* message, std::string_view id, std::string_view source, bool anySource);
    /// A copy of a cancel message that asks for nothing else and has no recipient yet. Whoever may cancel need not
    /// be allowed to use what it is sent to.
    static QKLMessageHolder bareCancel(const QKLMessage& cancelMessage, std::string_view id);

    /// Moves a request into the queue, which drops its least urgent one when it is full. Nothing when that would be
    /// this one: it then stays in `message`, unreported.
    std::optional<QKLRequestQueue::Place> queueMessage(QKLMessageHolder& message);
    /// Takes the most urgent request out of the queue; empty when there is none.
    QKLMessageHolder firstMessage();
    /// Tells the owner that this accesser has ended. Only the first call does anything.
    void reportEnd();
    const Ref<QKLEventLoopPrototype>& eventLoop() const { return m_operator->getEventLoop(); }
    /// This accesser's `custom` settings or else the owner's section `defaults`, in the owner's configuration.
    std::optional<QKLMessageIterator> settings(std::string_view defaults) const;

    /// The two halves of `getState`. The first returns the `state` element that it has added.
    QKLMessageIterator addState(QKLMessageIterator& at) const;
    void outputPerformanceData(QKLMessageIterator& state) const;
    void addPerformanceData(std::string_view name, int count, int milliseconds);

private:
    // Ahead of the other members, so that it outlives those whose code lies in the library.
    QKLLibraryPtr m_libraryGuard;

protected:
    const Ref<QKLOperatorPrototype> m_operator;  ///< the owner
    const Ref<QKLOpFactory> m_factory;           ///< may be null
    QKLRequestQueue m_queue;
    std::vector<rememberedMessage_t> m_remembered;  ///< oldest first
    bool m_terminated = false;                      ///< told to end, and so refusing what is sent

private:
    struct perfData_t {
        std::uint32_t count;
        int min;
        int max;
        std::int64_t total;
    };

    bool sendUnqueued(QKLMessageHolder message);
    bool isFull() const;
    void logOverflow(const QKLMessage& arriving, const QKLMessage& dropped) const;
    bool refuse(QKLMessageHolder message);
    void forgetting(const rememberedMessage_t& record, std::string_view id, std::string_view source);
    void measure(const rememberedMessage_t& record);
    Transport startPipedTransport();
    Transport startFakedTransport();

    bool m_monitoring = false;
    bool m_dispatching = false;
    bool m_ended = false;
    bool m_startsOnOwnLoop = false;  ///< with `startFakedTransport`, else `startPipedTransport`
    int m_queueLimit;
    /// Null until something is measured: few accessers are ever monitored, and every client has two.
    std::unique_ptr<std::map<std::string, perfData_t, std::less<>>> m_timings;
};

/// Whether a message from an instance ends a request: neither an event nor one that more messages follow.
inline bool isFinalAnswer(const QKLMessage& message)
{
    return !hasFlag(message, Flag::More | Flag::Event);
}

/// Whether what becomes of a request is reported: it wants a reply and has an id that the reply can carry.
inline bool isReported(const QKLMessage& request)
{
    return hasFlag(request, Flag::WantsReply) && !request.id().empty();
}

/// Who sent the request that `answer` ends. A request that is handed back still names its sender.
inline std::string_view requesterOf(const QKLMessage& answer)
{
    return hasFlag(answer, Flag::Reposted) ? answer.origin() : answer.destination();
}

}  // namespace QKL
