#include "QKLConnection/QKLThreadEnd.h"

#include "QKLConnection/QKLIOPipe.h"
#include "QKLConnection/QKLPoller.h"

#include <algorithm>

#include <boost/smart_ptr/make_shared.hpp>

#include <condition_variable>
#include <mutex>

namespace QKL {
namespace {

/// Messages on their way in one direction. Like a full socket buffer, that many make the sender wait, and so do
/// fewer that take this much memory: a thread that answers in large pieces goes at the pace of the loop that reads.
constexpr std::size_t CAPACITY = QKLIOPipePrototype::THREAD_PIPE_CAPACITY;
constexpr std::size_t BYTE_CAPACITY = 1 << 20;
constexpr std::size_t CACHE_LINE = 64;

}  // namespace

struct QKLThreadEnd::Link {
    struct Side {
        // What each message that comes or goes changes, on one line, which the thread that looks next fetches
        // once. The watcher, and a sender that waits for its messages to be taken, read `readiness` and `taken`
        // without the mutex.
        alignas(CACHE_LINE) QKLMessageFifo inbox;
        std::atomic<std::uint64_t> taken = 0;  ///< out of the inbox, ever
        std::atomic<int> readiness = QKLWatch::WRITABLE;
        // Apart from that: the loop reads `crowded` for each message that it posts, which would otherwise cost it a
        // cache miss nearly every time.
        alignas(CACHE_LINE) std::atomic<bool> crowded = false;  ///< the other side's inbox is full of bytes
        int wanted = 0;
        Ref<QKLBell> bell;
        std::size_t capacity = CAPACITY;
    };
    static_assert(sizeof(Side) == 2 * CACHE_LINE, "each part of a side fits on its line");

    /// Brings a side's readiness up to date, and answers the bell that has to ring for it, if any. Unless the other
    /// side's inbox has changed, what it lets this side do stays as it was, and that inbox is not read: the other
    /// thread is mostly the one that wrote it last.
    Ref<QKLBell> refresh(int side, bool farChanged)
    {
        const int before = sides[side].readiness;
        int events = closed ? QKLWatch::READABLE | QKLWatch::WRITABLE | QKLWatch::HUNG_UP : 0;
        if (!sides[side].inbox.empty())
            events |= QKLWatch::READABLE;
        if (!farChanged) {
            events |= before & QKLWatch::WRITABLE;
        } else {
            if (hasRoom(sides[1 - side]))
                events |= QKLWatch::WRITABLE;
            // Written only when it changes, since the other thread reads it for every message.
            const bool crowded = sides[1 - side].inbox.footprint() >= BYTE_CAPACITY;
            if (crowded != sides[side].crowded.load(std::memory_order_relaxed))
                sides[side].crowded = crowded;
        }

        if (events != before)
            sides[side].readiness.store(events, std::memory_order_release);
        // The watcher changes what it wants under the mutex too, and looks at the readiness after that: so it either
        // sees the new event itself or hears the bell.
        const int news = events & ~before & (sides[side].wanted | QKLWatch::HUNG_UP);
        return news != 0 ? sides[side].bell : nullptr;
    }

    static bool hasRoom(const Side& side)
    {
        return side.inbox.size() < side.capacity && side.inbox.footprint() < BYTE_CAPACITY;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int awaiting = 0;  ///< threads in `await`: only synchronous reads and writes wait there
    Side sides[2];
    bool closed = false;
};

void QKLThreadEnd::makePair(QKLHandlePtr& first, QKLHandlePtr& second, std::size_t towardsSecond)
{
    const auto link = std::make_shared<Link>();
    link->sides[1].capacity = std::max<std::size_t>(towardsSecond, 1);
    first = boost::make_shared<QKLThreadEnd>(link, 0);
    second = boost::make_shared<QKLThreadEnd>(link, 1);
}

/// Changes the inbox of `side`, or closes the link, and tells whom that concerns; false when it is closed.
template <class Change>
bool QKLThreadEnd::update(int side, Change change)
{
    std::unique_lock lock(m_link->mutex);
    const Link::Side& receiver = m_link->sides[side];
    const bool hadRoom = Link::hasRoom(receiver);
    change();
    const bool open = !m_link->closed;
    const bool awaited = m_link->awaiting != 0;
    // What the other side can write, and whether it is crowded, stay as they were when the inbox had room and has it
    // still: it was not crowded then, and is not now.
    const bool roomChanged = !open || !hadRoom || !Link::hasRoom(receiver);
    const Ref<QKLBell> bells[] = {m_link->refresh(side, false),
                                  roomChanged ? m_link->refresh(1 - side, true) : nullptr};
    lock.unlock();  // first, or the woken side would fall asleep again on the mutex

    if (awaited)
        m_link->changed.notify_all();
    for (const Ref<QKLBell>& bell : bells)
        if (bell)
            bell->ring();
    return open;
}

bool QKLThreadEnd::send(QKLMessageFifo& messages)
{
    return update(1 - m_side, [&] {
        Link::Side& far = m_link->sides[1 - m_side];
        std::uint64_t count = 0;
        for (; !m_link->closed && !messages.empty() && Link::hasRoom(far); ++count)
            far.inbox.push(messages.pop());
        m_sent.fetch_add(count, std::memory_order_relaxed);
    });
}

bool QKLThreadEnd::receive(QKLMessageFifo& messages)
{
    return update(m_side, [&] {
        Link::Side& own = m_link->sides[m_side];
        std::uint64_t count = 0;
        while (QKLMessageHolder message = own.inbox.pop()) {
            messages.push(std::move(message));
            ++count;
        }
        own.taken.fetch_add(count, std::memory_order_relaxed);
    });
}

void QKLThreadEnd::close()
{
    update(m_side, [&] { m_link->closed = true; });
}

bool QKLThreadEnd::isTaken() const
{
    const Link::Side& far = m_link->sides[1 - m_side];
    return far.taken.load(std::memory_order_relaxed) == sent() || (far.readiness & QKLWatch::HUNG_UP) != 0;
}

bool QKLThreadEnd::isCrowded() const
{
    return m_link->sides[m_side].crowded;
}

int QKLThreadEnd::readiness() const
{
    return m_link->sides[m_side].readiness;
}

void QKLThreadEnd::setBell(const Ref<QKLBell>& bell)
{
    const std::lock_guard lock(m_link->mutex);
    m_link->sides[m_side].bell = bell;
    m_link->sides[m_side].wanted = 0;
}

void QKLThreadEnd::want(int events)
{
    const std::lock_guard lock(m_link->mutex);
    m_link->sides[m_side].wanted = events;
}

bool QKLThreadEnd::await(int events, QKLDeadline deadline) const
{
    std::unique_lock lock(m_link->mutex);
    ++m_link->awaiting;
    const bool ready = m_link->changed.wait_until(lock, deadline, [&] { return (readiness() & events) != 0; });
    --m_link->awaiting;
    return ready;
}

int QKLThreadChannel::await(bool reading, bool writing, QKLDeadline deadline) const
{
    const int events = (reading ? QKLWatch::READABLE : 0) | (writing ? QKLWatch::WRITABLE : 0);
    return threadEnd()->await(events, deadline) ? 0 : failWith(ETIMEDOUT);
}

}  // namespace QKL
