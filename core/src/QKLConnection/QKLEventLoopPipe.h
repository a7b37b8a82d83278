#pragma once

#include "QKLConnection/QKLBufferedPipe.h"
#include "QKLConnection/QKLEventLoop.h"
#include "QKLConnection/QKLFeed.h"
#include "QKLConnection/QKLPipe.h"

#include <string>

namespace QKL {

class QKLPipeDriver;

/// A pipe that a loop drives: `attach` or `bind`, `initialize`, then `accept` or `connect`. From then on the loop
/// holds it until its `close` has been reported, once and never on the stack of `forceClose`. (Without a loop
/// there is no later pass, and `forceClose` reports at once.)
class QKLEventLoopPipePrototype : public QKLPipePrototype, public QKLBufferedPipePrototype {
public:
    /// What a network client may send in one packet before it has logged in.
    static constexpr std::size_t ANONYMOUS_PACKET_LIMIT = 1 << 20;
    enum class Oversize { Close, Pause };

    QKLEventLoopPipePrototype();
    ~QKLEventLoopPipePrototype() override;

    /// Says that the peer is a client, as a listener does for each pipe it accepts. Such a pipe greets in text,
    /// never waits for its peer, and limits what may pile up for it.
    void markAccepted();
    /// Has this pipe deliver nothing while an output that it fills with such messages is full: with unfinished answers
    /// for a peer that serves one request at a time, such as an operator instance; with requests for one whose
    /// requests go on to pipes of our own.
    void waitForReaders(QKLFeed::Waits waits);
    /// So much waits for the peer that the pipe is to be fed no further requests for now.
    bool isCongested() const;

    int initialize(const Ref<QKLEventLoopPrototype>& loop);
    const Ref<QKLEventLoopPrototype>& getEventLoop() const;

    /// Starts working on the attached handles; 0 or -1.
    virtual int accept();
    /// Remembers the peer for `connect`; 0 or -1.
    virtual int bind(const QKLConnectivityInfo& peer);
    /// Connects to `peer`, or with null to the bound one; 0, or -1 with the last error text set. On a loop it
    /// never blocks: messages may be posted at once, and a later failure comes as `close`. Without a loop it
    /// waits until the pipe is ready for `readMessage` and `writeMessage`.
    virtual int connect(const QKLConnectivityInfo* peer);

    /// These also hold for bytes that are buffered already.
    virtual void stopReading();
    virtual void startReading();
    /// A larger packet closes the pipe, or waits unread until the limit is raised. At first `MAX_PACKET_SIZE`.
    void setPacketLimit(std::size_t limit, Oversize oversize = Oversize::Close);

    /// Gives the incoming bytes, buffered ones first, to the handler's `readFinished` until that answers true.
    int startRawRead(const Ref<QKLTaskHandlerPrototype>& handler);
    /// Queues bytes behind all that was posted; the handler, if any, hears `writeFinished` or `closed`.
    int startRawWrite(const Ref<QKLTaskHandlerPrototype>& handler, std::string bytes);
    /// Keeps packets from getting between raw writes: while it is on, those posted wait, and none is read. What was
    /// posted before is sent off at once.
    void holdPackets(bool hold);
    /// Lets the peer see the end behind all that has been posted and written, and goes on reading.
    void endOutput();

    int post(QKLMessage* message, const Ref<QKLTaskHandlerPrototype>& handler = nullptr,
             std::string* id = nullptr) override;
    int readMessage(QKLMessage*& message) override;
    int waitData() override;
    int writeMessage(QKLMessage* message) override;
    std::int64_t read(char* buffer, std::size_t size) override;
    void detach() override;

    /// True from `attach` or `connect` until the pipe closes.
    bool isConnected() const override;
    /// Stops delivery at once and makes a last attempt to write what is queued.
    void forceClose() override;
    int close(int code) override;

protected:
    void notifyWriteReady() override;
    /// All that was posted has been written.
    virtual void writeComplete();
    /// The output, which its peer had let fill up, takes more again, although some of it is still to be written.
    virtual void outputRelieved();
    /// A channel that will lead to `peer` once it is established; null, with the last error text set, if none can.
    virtual std::unique_ptr<QKLChannel> dial(const QKLConnectivityInfo& peer);
    int pushOutput() override;

private:
    friend class QKLPipeDriver;
    friend class QKLPipeProxyPrototype;

    const std::unique_ptr<QKLPipeDriver> m_driver;
    std::unique_ptr<QKLConnectivityInfo> m_boundPeer;
};

}  // namespace QKL
