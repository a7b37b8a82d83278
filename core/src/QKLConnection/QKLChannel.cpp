/*
 * Moves bytes between a pipe and its peer over one or two descriptors. `establish` takes a
 * connection forward until it is done or has failed for good, and `establishBy` repeats it, with
 * `await` or a short sleep between the steps. Receiving and sending try the socket calls first and
 * fall back to plain reads and writes when the descriptor is no socket.
 */
#include "QKLConnection/QKLChannel.h"

#include "QKLCommon/QKLLastError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

namespace QKL {
namespace {

int descriptorOf(const QKLHandlePtr& handle)
{
    return handle ? handle->getHandle() : QKLHandle::INVALID;
}

// What is no socket, such as a program's standard input and output, has no flags for these two needs.

void forbidBlocking(int descriptor)
{
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

ssize_t writeWithoutSignal(int descriptor, std::string_view bytes)
{
    // A write to a pipe without a reader raises SIGPIPE besides failing with EPIPE. So the signal
    // is blocked for this thread, taken off by `sigtimedwait` without waiting, and only then is
    // the old mask restored; restoring it earlier would deliver the signal.
    sigset_t brokenPipe;
    sigset_t before;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);

    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    // `sigtimedwait` sets errno to EAGAIN when no signal is pending, as after a successful write.
    const int error = errno;
    const timespec atOnce{};
    sigtimedwait(&brokenPipe, nullptr, &atOnce);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}

int millisecondsUntil(QKLDeadline deadline)
{
    // `poll` takes -1 as no limit. Rounding up below makes 0.3 ms count as 1, so 0 means that the
    // deadline has come.
    if (deadline == QKLDeadline::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - QKLDeadline::clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

int failWith(int code, std::string text)
{
    // The text comes first, since making it may change errno.
    setErrorText(text.empty() ? formatWin32Error(code) : std::move(text));
    errno = code;
    return -1;
}

// `WantsRetry` makes the first `establish` call `advance`; a channel made from two handles starts
// as `Done`.
QKLChannel::QKLChannel(QKLHandlePtr handle) : m_read(handle), m_write(std::move(handle)), m_setup(Setup::WantsRetry) {}

QKLChannel::Setup QKLChannel::establish()
{
    if (m_setup != Setup::Done && m_setup != Setup::Failed)
        m_setup = advance();
    // Repeated on each call, because other work may have overwritten errno and the text since the
    // failure.
    if (m_setup == Setup::Failed)
        failWith(m_failure, m_failureText);
    return m_setup;
}

QKLChannel::Setup QKLChannel::fail(int code, std::string text)
{
    m_failure = code;
    m_failureText = std::move(text);
    return Setup::Failed;
}

std::int64_t QKLChannel::receive(char* buffer, std::size_t size)
{
    const int descriptor = descriptorOf(m_read);
    const ssize_t received = recv(descriptor, buffer, size, MSG_DONTWAIT);
    if (received >= 0 || errno != ENOTSOCK)
        return received;
    forbidBlocking(descriptor);
    return ::read(descriptor, buffer, size);
}

std::int64_t QKLChannel::send(std::string_view bytes)
{
    const int descriptor = descriptorOf(m_write);
    const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK)
        return sent;
    forbidBlocking(descriptor);
    return writeWithoutSignal(descriptor, bytes);
}

void QKLChannel::hangUp()
{
    shutdown(descriptorOf(m_read), SHUT_RDWR);
    if (m_write != m_read)
        shutdown(descriptorOf(m_write), SHUT_RDWR);
}

int QKLChannel::endOutput()
{
    return shutdown(descriptorOf(m_write), SHUT_WR) == 0 || errno == ENOTSOCK ? 0 : -1;
}

int QKLChannel::establishBy(QKLDeadline deadline)
{
    for (Setup setup = establish(); setup != Setup::Done; setup = establish()) {
        if (setup == Setup::Failed)
            return -1;
        // Checked after a step, so a channel that is ready succeeds even past the deadline. The
        // sleep below does not look at the deadline and may overrun it by about `RETRY_DELAY`.
        if (millisecondsUntil(deadline) == 0)
            return failWith(ETIMEDOUT);
        if (setup == Setup::WantsRetry)
            std::this_thread::sleep_for(RETRY_DELAY);
        else if (await(setup == Setup::WantsRead, setup == Setup::WantsWrite, deadline) != 0)
            return -1;
    }
    return 0;
}

int QKLChannel::await(bool reading, bool writing, QKLDeadline deadline) const
{
    // `poll` passes over a direction that is not wanted, as its descriptor is invalid.
    pollfd directions[] = {{reading ? descriptorOf(m_read) : QKLHandle::INVALID, POLLIN, 0},
                           {writing ? descriptorOf(m_write) : QKLHandle::INVALID, POLLOUT, 0}};
    const int ready = poll(directions, std::size(directions), millisecondsUntil(deadline));
    if (ready == 0)
        return failWith(ETIMEDOUT);
    // An interrupting signal also answers 0, so callers must try their operation again rather than
    // rely on readiness.
    return ready > 0 || errno == EINTR ? 0 : failWith(errno);
}

}  // namespace QKL
