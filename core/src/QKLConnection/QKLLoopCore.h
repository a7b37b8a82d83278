// The inside of an event loop. One pass
//   1. waits, unless work is left over, and stays awake while another thread has yet to take the work that it has
//      just handed over, and a moment after;
//   2. runs the tasks from other threads and the timers that are due;
//   3. serves the workers that are ready, with the zero-delay timers after each, and between them those that other
//      threads have just sent something;
//   4. flushes the workers that have something to write.
// So a packet, the deferred calls that it causes and the write of what they post need only one pass, and a peer gets
// all that a pass has for it in one write.
#pragma once

#include "QKLConnection/QKLEventLoop.h"
#include "QKLConnection/QKLPoller.h"
#include "QKLConnection/QKLTimerQueue.h"

#include <mutex>
#include <thread>
#include <vector>

namespace QKL {

/// The side of a pipe or a listener that its loop sees.
class QKLLoopWorker : public QKLWatch::Observer, private noncopyable {
public:
    const Ref<QKLEventLoopPrototype>& loop() const { return m_loop; }

protected:
    explicit QKLLoopWorker(QKLRefCounter& owner) : m_owner(owner) {}
    ~QKLLoopWorker() = default;

    virtual void serve() = 0;
    virtual void flush() {}
    /// The loop is being cleared: lets go of everything, calls nobody, and leaves.
    virtual void abandon() = 0;

    void setLoop(const Ref<QKLEventLoopPrototype>& loop) { m_loop = loop; }
    QKLPoller& poller() const;

    /// Has the loop hold the owner; false when there is no loop, or it was cleared.
    bool join();
    /// Hands back the loop's reference to the owner, which may be the last.
    [[nodiscard]] Ref<QKLRefCounter> leave();
    bool hasJoined() const { return m_membership.is_linked(); }
    bool isFlushScheduled() const { return m_flushing.is_linked(); }

    // These do nothing unless the worker has joined.
    void schedule();
    void scheduleAfter(QKLClock::Duration delay);
    void scheduleFlush();

private:
    friend class QKLLoopCore;
    using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

    void notice() override { schedule(); }

    QKLRefCounter& m_owner;
    Ref<QKLRefCounter> m_heldOwner;
    Ref<QKLEventLoopPrototype> m_loop;
    Ref<QKLTimeoutHandlerPrototype> m_reminder;
    Hook m_membership;
    Hook m_readiness;
    Hook m_flushing;
};

class QKLLoopCore : private noncopyable {
public:
    void run();
    void runPass(std::optional<std::chrono::milliseconds> patience);
    void clear();
    void arm(const Ref<QKLTimeoutHandlerPrototype>& timer);
    void arm(const Ref<QKLTimeoutHandlerPrototype>& timer, QKLClock::Duration delay);

    void stop();
    bool isLoopThread() const { return m_thread == std::this_thread::get_id(); }
    void invoke(std::function<void()> task);

private:
    friend class QKLLoopWorker;
    using Tasks = std::vector<std::function<void()>>;

    template <QKLLoopWorker::Hook QKLLoopWorker::*hook>
    using Workers =
        boost::intrusive::list<QKLLoopWorker, boost::intrusive::member_hook<QKLLoopWorker, QKLLoopWorker::Hook, hook>,
                               boost::intrusive::constant_time_size<false>>;

    std::optional<std::chrono::milliseconds> timeToSleep(std::optional<std::chrono::milliseconds> patience) const;
    Tasks takeTasks();
    void serveReady();
    template <class List>
    void visit(List& workers, void (QKLLoopWorker::*turn)());
    void take(QKLLoopWorker& worker, void (QKLLoopWorker::*turn)());

    QKLPoller m_poller;
    QKLTimerQueue m_timers;
    Workers<&QKLLoopWorker::m_membership> m_members;
    Workers<&QKLLoopWorker::m_readiness> m_ready;
    Workers<&QKLLoopWorker::m_flushing> m_unflushed;

    std::atomic<std::thread::id> m_thread = std::this_thread::get_id();
    std::atomic<bool> m_stopping = false;
    std::mutex m_mutex;
    Tasks m_tasks;           ///< behind the mutex
    bool m_cleared = false;  ///< written behind the mutex, by the loop's thread
    const std::shared_ptr<void> m_clockWatch = QKLClock::onAdvance([this] { m_poller.wake(); });
};

}  // namespace QKL
