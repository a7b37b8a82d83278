#pragma once

#include "QKLCore/QKLConnectivityInfo.h"
#include "QKLCore/QKLHandle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace QKL {

class QKLChannel;

/// Blocking bytes over a read handle and a write handle, which may be one and the same.
class QKLIOPipePrototype : public virtual QKLRefCounter {
public:
    QKLIOPipePrototype();
    ~QKLIOPipePrototype() override;

    /// Two connected duplex ends; 0 or -1. Both are close-on-exec whatever is asked: an end reaches a child
    /// process only by being handed to it when it starts.
    static int createPipes(QKLHandlePtr& first, QKLHandlePtr& second, bool firstInheritable = false,
                           bool secondInheritable = false);
    /// How many messages wait on a thread pipe for their reader before the writer has to wait.
    static constexpr std::size_t THREAD_PIPE_CAPACITY = 256;

    /// Two connected ends for two threads of this process. They carry only messages, in memory: the handles have
    /// no descriptors, and there are no bytes to read, write or show. Towards the second end fewer may wait.
    static int createThreadPipes(QKLHandlePtr& first, QKLHandlePtr& second,
                                 std::size_t towardsSecond = THREAD_PIPE_CAPACITY);

    virtual void attach(const QKLHandlePtr& read, const QKLHandlePtr& write);
    /// Lets go of the handles and leaves them open for whoever else holds them.
    virtual void detach();
    QKLHandlePtr getReadHandle() const;
    QKLHandlePtr getWriteHandle() const;

    /// Waits for at least one byte: their number, 0 at the end, or -1.
    virtual std::int64_t read(char* buffer, std::size_t size);
    /// Waits until all is written: 0 or -1. A closed peer raises no signal.
    virtual int write(const char* data, std::size_t size);
    /// Makes each blocking call fail with ETIMEDOUT after that much real time. There is no limit at first.
    void setPatience(std::optional<std::chrono::milliseconds> patience);

    /// The kind, address and port of the other side: 0, or -1 when the pipe cannot tell.
    virtual int getPeerInfo(QKLConnectivityInfo& peer) const;

protected:
    /// Replaces the way to the peer; null leaves the pipe without one.
    virtual void setChannel(std::unique_ptr<QKLChannel> channel);
    QKLChannel* channel() const { return m_channel.get(); }
    /// When a blocking call that starts now gives up.
    std::chrono::steady_clock::time_point blockingDeadline() const;

private:
    std::unique_ptr<QKLChannel> m_channel;
    std::optional<std::chrono::milliseconds> m_patience;
};

/// A pipe over a Unix socket that passes handles to the process at its other end.
class QKLStreamPipePrototype : public QKLIOPipePrototype {
public:
    /// Sends the read and write handles of `other`; 0 or -1.
    int sendHandles(const QKLIOPipePrototype& other);
    /// Waits for handles sent that way; 0 or -1.
    int receiveHandles(QKLHandlePtr& read, QKLHandlePtr& write);
};

}  // namespace QKL
