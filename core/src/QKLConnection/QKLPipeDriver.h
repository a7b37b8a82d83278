// How a loop drives one pipe. The calls that the pipe's users make only change state and ask for a turn; packets are
// delivered in `serve`, and writes and their ends happen in `flush`. So no callback runs on a caller's stack, and
// `review` alone decides what the pipe waits for.
#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "QKLConnection/QKLFeed.h"
#include "QKLConnection/QKLLoopCore.h"
#include "QKLConnection/QKLPacketStream.h"

namespace QKL {

class QKLPipeDriver final : public QKLLoopWorker {
public:
    using Handler = Ref<QKLTaskHandlerPrototype>;

    explicit QKLPipeDriver(QKLEventLoopPipePrototype& pipe);
    ~QKLPipeDriver();

    using QKLLoopWorker::hasJoined;
    using QKLLoopWorker::scheduleFlush;
    using QKLLoopWorker::setLoop;
    void markAccepted();
    /// Starts working on the pipe's channel; 0 or -1.
    int start();
    /// Stops working, and leaves the channel as it is.
    [[nodiscard]] Ref<QKLRefCounter> retire();
    /// Hangs up, and has the pipe's `close` called on a later turn.
    void shut(int code, std::string reason);
    /// Hangs up and retires for good.
    [[nodiscard]] Ref<QKLRefCounter> finish();
    /// Takes out the handlers of the raw transfers.
    std::vector<Handler> takeRawTasks();
    bool isShut() const { return m_state != State::Open; }
    bool canWrite() const { return !isShut() && !m_stream.isBroken(); }

    void setReading(bool reading);
    /// From now on the packets of this pipe wait while an output that they fill with such messages is full.
    void waitForReaders(QKLFeed::Waits waits);
    /// Whether so much waits in the output that those who fill it are to wait.
    bool isCongested() const;
    void setLimit(std::size_t limit, QKLEventLoopPipePrototype::Oversize oversize);
    int startRawRead(const Handler& handler);
    /// A blocking call has used the stream: the loop takes up what it left.
    void catchUp();

    /// Takes over what was posted on the pipe.
    void collectPosted();
    /// Counts a message that is about to be posted against the limit, if it has to wait.
    void expect(const QKLMessage& message);
    void holdPackets(bool hold);
    void endOutput();
    bool holdsPackets() const { return m_relay || m_holding; }
    void writeRaw(std::string_view bytes, const Handler& handler);
    bool mayBlock() const;
    /// Writes what the peer takes at once; the loop does the rest.
    void push();

    /// Passes each pipe's input to the other's output; 0 or -1. `second` is closed when `first` ends.
    static int startRelay(QKLPipeDriver& first, QKLPipeDriver& second);
    static void stopRelay(QKLPipeDriver& first, QKLPipeDriver& second);

private:
    enum class State { Open, Shut, Closed };

    /// Somebody wants to hear when the stream has written this far.
    struct Write {
        std::uint64_t end;
        Handler handler;
        bool isRaw;
    };
    struct Relay {
        QKLPipeDriver* partner;  ///< null once it has closed
        bool endsPartner;
    };
    struct Watches {
        Watches(QKLPoller& poller, Observer& observer) : read(poller, observer) {}

        QKLWatch read;
        /// Null while both directions share a handle, as they do for every client.
        std::unique_ptr<QKLWatch> write;
    };

    void serve() override;
    void flush() override;
    void abandon() override;

    bool establish();
    void receive();
    bool mayDeliver() const;
    void deliverPacket();
    void deliverRaw();
    void relayInput();
    void awaitWrite(const Handler& handler, bool isRaw);
    void enforceOutputLimit();
    /// Until the output has room again.
    void hold(QKLFeed& feed);
    void releaseFeeds();
    void reportWritten();
    bool isSpent() const;
    void closeSpent();
    void review();
    int watch(int events);
    void refuse(int code, const std::string& reason);
    void hangUp();
    void leavePartner();

    QKLEventLoopPipePrototype& m_pipe;
    QKLPacketStream& m_stream;
    std::optional<Watches> m_watches;
    std::unique_ptr<Relay> m_relay;
    Handler m_rawReader;
    std::vector<Write> m_writes;
    Ref<QKLFeed> m_feed;                    ///< null unless it may wait for readers
    std::vector<Ref<QKLFeed>> m_heldFeeds;  ///< of those that fill the output
    std::string m_closeReason;
    std::size_t m_heldBytes = 0;  ///< of the packets that wait for a relay or a hold to end
    int m_closeCode = 0;
    State m_state = State::Open;
    bool m_accepted = false;
    bool m_reading = true;
    bool m_holding = false;
    bool m_pausesOversize = false;
    bool m_oversize = false;  ///< the next packet waits for a higher limit
    bool m_owesCompletion = false;
    bool m_congested = false;  ///< since the output last had room
    bool m_owesEnd = false;    ///< of the output, once all has been written
};

}  // namespace QKL
