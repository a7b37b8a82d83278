#pragma once

#include "QKLCore/QKLHandle.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace QKL {

class QKLThreadEnd;

/// When a blocking call gives up; `max()` for never.
using QKLDeadline = std::chrono::steady_clock::time_point;

/// Sets errno and the last error text, which is the system's when none is given, and answers -1.
int failWith(int code, std::string text = {});

/// The way from a pipe to its peer. Only the operations with a deadline wait, so the same channel serves a loop
/// and a blocking caller. This class is plain handles; derived ones have to be established first.
class QKLChannel : private noncopyable {
public:
    enum class Setup { WantsRead, WantsWrite, WantsRetry, Done, Failed };
    static constexpr std::chrono::milliseconds RETRY_DELAY{10};

    QKLChannel(QKLHandlePtr read, QKLHandlePtr write) : m_read(std::move(read)), m_write(std::move(write)) {}
    virtual ~QKLChannel() = default;

    /// They may change until the channel is established.
    const QKLHandlePtr& readHandle() const { return m_read; }
    const QKLHandlePtr& writeHandle() const { return m_write; }
    /// What carries the messages, when they do not travel as bytes.
    virtual QKLThreadEnd* threadEnd() const { return nullptr; }

    /// Goes on connecting as far as it can. Each `Failed` comes with errno and the last error text set.
    Setup establish();
    bool isEstablished() const { return m_setup == Setup::Done; }

    /// The number of bytes moved, 0 at the end of the input, or -1 with errno set: EAGAIN means later.
    virtual std::int64_t receive(char* buffer, std::size_t size);
    virtual std::int64_t send(std::string_view bytes);
    /// Lets the peer see the end, although others may still hold the handles.
    virtual void hangUp();
    /// Lets the peer see the end of what it gets, behind all that was sent, and goes on receiving; 0, or -1 with
    /// errno set: EAGAIN means later, once the channel may be written.
    virtual int endOutput();

    // Each answers 0, or -1 with errno and the last error text set.
    int establishBy(QKLDeadline deadline);
    /// Waits until one of the chosen directions may be ready.
    virtual int await(bool reading, bool writing, QKLDeadline deadline) const;

protected:
    /// A channel that `advance` has yet to establish.
    explicit QKLChannel(QKLHandlePtr handle = nullptr);

    virtual Setup advance() { return Setup::Done; }
    void setHandle(const QKLHandlePtr& handle) { m_read = m_write = handle; }
    Setup fail(int code, std::string text);

private:
    QKLHandlePtr m_read;
    QKLHandlePtr m_write;
    Setup m_setup = Setup::Done;
    int m_failure = 0;
    std::string m_failureText;
};

}  // namespace QKL
