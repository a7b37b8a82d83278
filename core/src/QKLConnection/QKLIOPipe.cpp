/*
 * Builds blocking calls out of channel operations that answer EAGAIN instead of waiting: each is
 * tried, and the channel is awaited before the next try until a deadline passes. Attaching chooses
 * the kind of channel from the kind of handle. The stream pipe uses the same retry loop to pass a
 * pair of descriptors to another process as ancillary data of a Unix socket.
 */
#include "QKLConnection/QKLIOPipe.h"

#include "QKLConnection/QKLThreadEnd.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace QKL {
namespace {

/// Repeats an operation that never waits until it answers anything but EAGAIN.
template <class Operation>
std::int64_t persist(QKLChannel* channel, bool reading, QKLDeadline deadline, Operation operation)
{
    if (!channel)
        return failWith(ENOTCONN);
    // A connection that is still being set up is completed first, and the time this takes counts
    // against the same deadline.
    if (channel->establishBy(deadline) != 0)
        return -1;
    // Tries before it waits, so data that is already there costs no wait. A result of 0, such as
    // the end of the input, is a success. The deadline is a point in time, so repeated tries do
    // not extend it.
    do {
        if (const std::int64_t result = operation(); result >= 0)
            return result;
        if (errno != EAGAIN)
            return failWith(errno);
    } while (channel->await(reading, !reading, deadline) == 0);
    return -1;
}

/// One byte with a read and a write descriptor attached.
struct HandlesMessage : msghdr, private noncopyable {
    using Descriptors = std::array<int, 2>;

    // `msghdr()` sets the remaining fields to zero. The pointers lead into this object itself,
    // which is why it must not be copied.
    HandlesMessage() : msghdr()
    {
        msg_iov = &payload;
        msg_iovlen = 1;
        msg_control = control;
        msg_controllen = sizeof control;
    }

    // Carried along because a stream socket passes descriptors only together with at least one
    // byte of ordinary data.
    char byte = 0;
    iovec payload{&byte, 1};
    // Aligned because the system reads a `cmsghdr` in it. On 64-bit Linux two descriptors take 24
    // bytes: 16 for the header and 8 for the two ints.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(Descriptors))]{};
};

}  // namespace

QKLIOPipePrototype::QKLIOPipePrototype() = default;
QKLIOPipePrototype::~QKLIOPipePrototype() = default;

int QKLIOPipePrototype::createPipes(QKLHandlePtr& first, QKLHandlePtr& second, bool, bool)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return failWith(errno);
    first = makeHandle(ends[0]);
    second = makeHandle(ends[1]);
    return 0;
}

int QKLIOPipePrototype::createThreadPipes(QKLHandlePtr& first, QKLHandlePtr& second, std::size_t towardsSecond)
{
    QKLThreadEnd::makePair(first, second, towardsSecond);
    return 0;
}

void QKLIOPipePrototype::attach(const QKLHandlePtr& read, const QKLHandlePtr& write)
{
    // A thread end leads both ways, so the write handle is not used for it.
    if (dynamic_cast<QKLThreadEnd*>(read.get()))
        setChannel(std::make_unique<QKLThreadChannel>(read));
    else
        setChannel(std::make_unique<QKLChannel>(read, write));
}

void QKLIOPipePrototype::detach()
{
    setChannel(nullptr);
}

void QKLIOPipePrototype::setChannel(std::unique_ptr<QKLChannel> channel)
{
    m_channel = std::move(channel);
}

QKLHandlePtr QKLIOPipePrototype::getReadHandle() const
{
    return m_channel ? m_channel->readHandle() : nullptr;
}

QKLHandlePtr QKLIOPipePrototype::getWriteHandle() const
{
    return m_channel ? m_channel->writeHandle() : nullptr;
}

std::int64_t QKLIOPipePrototype::read(char* buffer, std::size_t size)
{
    return persist(channel(), true, blockingDeadline(), [&] { return m_channel->receive(buffer, size); });
}

int QKLIOPipePrototype::write(const char* data, std::size_t size)
{
    // Taken once for the whole call, so a peer that reads slowly cannot stretch it with each
    // partial write.
    const QKLDeadline deadline = blockingDeadline();
    // A send may take only a part: of 10 bytes with 4 sent, the next round offers 6. Empty data
    // returns 0 without touching the channel, even if there is none.
    for (std::string_view rest(data, size); !rest.empty();) {
        const std::int64_t sent = persist(channel(), false, deadline, [&] { return m_channel->send(rest); });
        if (sent < 0)
            return -1;
        rest.remove_prefix(sent);
    }
    return 0;
}

void QKLIOPipePrototype::setPatience(std::optional<std::chrono::milliseconds> patience)
{
    m_patience = patience;
}

QKLDeadline QKLIOPipePrototype::blockingDeadline() const
{
    // Without patience the deadline is the largest point in time, which means no limit.
    return m_patience ? QKLDeadline::clock::now() + *m_patience : QKLDeadline::max();
}

int QKLIOPipePrototype::getPeerInfo(QKLConnectivityInfo&) const
{
    return -1;
}

int QKLStreamPipePrototype::sendHandles(const QKLIOPipePrototype& other)
{
    if (!getWriteHandle() || !other.getReadHandle() || !other.getWriteHandle())
        return failWith(EBADF);
    // The order is part of the protocol: the receiver takes the first as the read handle and the
    // second as the write handle.
    const HandlesMessage::Descriptors descriptors{other.getReadHandle()->getHandle(),
                                                  other.getWriteHandle()->getHandle()};
    HandlesMessage message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof descriptors);
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof descriptors);

    // `MSG_DONTWAIT` leaves the waiting to `persist` and its deadline. `MSG_NOSIGNAL` turns a
    // closed peer into EPIPE instead of a SIGPIPE that could end the process.
    const auto send = [&] { return sendmsg(getWriteHandle()->getHandle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); };
    return persist(channel(), false, blockingDeadline(), send) < 0 ? -1 : 0;
}

int QKLStreamPipePrototype::receiveHandles(QKLHandlePtr& read, QKLHandlePtr& write)
{
    if (!getReadHandle())
        return failWith(EBADF);
    HandlesMessage message;
    // The flag makes the descriptors close-on-exec as they arrive, which leaves no moment in which
    // a child started by another thread could inherit them.
    const auto receive = [&] {
        return recvmsg(getReadHandle()->getHandle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    };
    if (persist(channel(), true, blockingDeadline(), receive) < 0)
        return -1;

    // Stays invalid when nothing is attached. The end of the stream, a result of 0, also gets this
    // far and is then refused with EPROTO.
    HandlesMessage::Descriptors descriptors{QKLHandle::INVALID, QKLHandle::INVALID};
    // Subtracting the header leaves the bytes of the descriptors: 8 for two, 4 for one.
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(descriptors.data(), CMSG_DATA(header), header->cmsg_len - CMSG_LEN(0));
    // Both are wrapped before the check, so a lone first descriptor has an owner when the second
    // is missing. They fill up in order, so testing the second covers both, and the caller's
    // handles change only on success.
    const QKLHandlePtr first = makeHandle(descriptors[0]);
    const QKLHandlePtr second = makeHandle(descriptors[1]);
    if (!second->isValid())
        return failWith(EPROTO, "The peer sent no handles");
    read = first;
    write = second;
    return 0;
}

}  // namespace QKL
