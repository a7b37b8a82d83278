#pragma once

#include "QKLConnection/QKLBell.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct uv_poll_s;

namespace QKL {

class QKLThreadEnd;
class QKLWatch;

/// Waits for descriptors, and is all that knows of libuv. It only watches them: handles are shared, read without a
/// loop and passed to other processes, so libuv must not own them. The ends of thread pipes have no descriptor: it
/// looks at those itself, and they ring its bell.
class QKLPoller : private noncopyable {
public:
    /// Throws `std::system_error` when the process has no descriptors left.
    QKLPoller();
    ~QKLPoller();

    /// Tells the watches what is ready, waiting until something is, until `wake`, or for `patience`. After messages
    /// went to another thread it first waits awake until that thread has taken them, and for a moment after, since the
    /// answer may come sooner than a wake-up.
    void wait(std::optional<std::chrono::milliseconds> patience);
    /// Ends the current or the next `wait`. Any thread.
    void wake() { m_bell->ring(); }
    /// Tells the watches of thread ends what is ready by now; true when anything is.
    bool lookAtThreadEnds();

private:
    friend class QKLWatch;
    struct Native;

    bool hasSentOnThreadEnds();
    bool awaitAnswer(std::chrono::steady_clock::time_point sent);

    const Ref<QKLBell> m_bell = makeRef<QKLBell>();
    const std::unique_ptr<Native> m_native;
    std::vector<QKLWatch*> m_threadWatches;
    std::vector<const QKLThreadEnd*> m_senders;  ///< that have sent messages since the wait before
    bool m_answersSoon = true;
    bool m_lostProcessor = false;  ///< in the last wait for an answer
    bool m_skippedLook = false;    ///< at the descriptors, in the last wait
};

/// Watches one handle, which it keeps open. An event is told again on every `wait` for as long as it holds.
class QKLWatch : private noncopyable {
public:
    static constexpr int READABLE = 1;
    static constexpr int WRITABLE = 2;
    static constexpr int HUNG_UP = 4;  ///< the peer will send no more; also told when the handle has failed

    /// Is told inside `wait`, and so only takes note.
    class Observer {
    public:
        virtual void notice() = 0;

    protected:
        ~Observer() = default;
    };

    QKLWatch(QKLPoller& poller, Observer& observer) : m_poller(poller), m_observer(observer) {}
    ~QKLWatch() { reset(); }

    /// Watches `handle` for these events instead; 0, or -1 with errno set. It is free when nothing changes.
    int watch(const QKLHandlePtr& handle, int events);
    void reset();
    /// The events since the last call.
    int takeEvents() { return std::exchange(m_seen, 0); }

private:
    friend class QKLPoller;

    int open(const QKLHandlePtr& handle);
    void see(int events);
    static void onEvents(uv_poll_s* poll, int status, int events);

    QKLPoller& m_poller;
    Observer& m_observer;
    QKLHandlePtr m_handle;
    uv_poll_s* m_poll = nullptr;          ///< for a descriptor
    QKLThreadEnd* m_threadEnd = nullptr;  ///< otherwise
    int m_wanted = 0;
    int m_seen = 0;
    std::uint64_t m_sentBefore = 0;  ///< by a thread end, at the last look
};

}  // namespace QKL
