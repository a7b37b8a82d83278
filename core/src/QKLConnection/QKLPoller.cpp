#include "QKLConnection/QKLPoller.h"

#include "QKLConnection/QKLThreadEnd.h"

#include <sched.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#ifdef __SANITIZE_THREAD__
extern "C" void __sanitizer_syscall_pre_impl_close(long descriptor);  // NOLINT(bugprone-reserved-identifier)
#endif

namespace QKL {
namespace {

static_assert(QKLWatch::READABLE == UV_READABLE && QKLWatch::WRITABLE == UV_WRITABLE &&
              QKLWatch::HUNG_UP == UV_DISCONNECT);

/// How long a thread that has handed work to another thread stays awake for the answer once the other has taken the
/// work. Waking a sleeper costs both sides more than this, while a loop that serves descriptors notices them later by
/// as much.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);
/// How long it stays awake at most. A busy loop takes an answer only behind the packets that it is serving, and
/// a thread that sleeps meanwhile costs that loop a wake-up for its next work.
constexpr auto LONGEST_SPIN = std::chrono::microseconds(500);
/// A thread that waits awake has lost the processor when it misses it for longer than this. Interrupts and threads that
/// run only briefly take it from a busy machine's waiters for up to some 25 µs, and a waiter that took such a pause
/// for the loss would fall asleep just before its answer comes.
constexpr auto LONGEST_PAUSE = SPIN_TIME;

/// Threads that wait awake on processors that others need slow those down, and where the processors are shared a
/// wake-up is cheap. So no more of them wait awake at once than leave two of the process's processors to the rest.
class AwakeCount : private noncopyable {
public:
    AwakeCount() : m_isCounted(s_awake.fetch_add(1, std::memory_order_relaxed) < allowed()) {}
    ~AwakeCount() { s_awake.fetch_sub(1, std::memory_order_relaxed); }

    bool isCounted() const { return m_isCounted; }

private:
    static int allowed()
    {
        static const int count = [] {
            cpu_set_t processors;
            CPU_ZERO(&processors);
            return sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
        }();
        return count - 2;
    }

    static inline std::atomic<int> s_awake = 0;
    const bool m_isCounted;
};

/// Tells the processor that this is a busy wait.
void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void check(int result)
{
    if (result < 0)
        throw std::system_error(-result, std::generic_category(), "cannot make an event loop");
}

/// libuv closes its descriptors by a bare system call, which the thread sanitizer does not see. Untold, it would take
/// the next user of the number, on another thread, for a second user of this loop's descriptor, with no order between
/// the two.
void announceClose([[maybe_unused]] int descriptor)
{
#ifdef __SANITIZE_THREAD__
    __sanitizer_syscall_pre_impl_close(descriptor);
#endif
}

template <class Handle>
uv_handle_t* asHandle(Handle* handle)
{
    return reinterpret_cast<uv_handle_t*>(handle);
}

struct UvLoop : uv_loop_t, private noncopyable {
    UvLoop() : uv_loop_t()
    {
        const int result = uv_loop_init(this);
        // Older versions leave this open when a later step fails, which is just when descriptors are scarce.
        if (result < 0 && backend_fd > 0)
            close(backend_fd);
        check(result);
    }
    ~UvLoop()
    {
        uv_run(this, UV_RUN_DEFAULT);  // lets the closed handles go
        announceClose(uv_backend_fd(this));
        uv_loop_close(this);
    }
};

}  // namespace

struct QKLPoller::Native final : QKLWatch::Observer {
    explicit Native(QKLPoller& poller) : bellWatch(poller, *this) { uv_timer_init(&loop, &alarm); }
    ~Native()
    {
        bellWatch.reset();
        uv_close(asHandle(&alarm), nullptr);
    }

    void notice() override {}

    uv_timer_t alarm{};  // outlives the loop, which finishes closing it
    UvLoop loop;
    QKLWatch bellWatch;
};

QKLPoller::QKLPoller() : m_native(std::make_unique<Native>(*this))
{
    if (m_native->bellWatch.watch(m_bell->handle(), QKLWatch::READABLE) != 0)
        check(-errno);
}

QKLPoller::~QKLPoller() = default;

void QKLPoller::wait(std::optional<std::chrono::milliseconds> patience)
{
    // Only now, when the work that it rang for is done and nobody waits for us.
    if (m_native->bellWatch.takeEvents() != 0)
        m_bell->silence();

    const bool mayWait = !patience || patience->count() > 0;
    const bool awaitsAnswer = hasSentOnThreadEnds() && mayWait;
    const auto sent = awaitsAnswer ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    const bool readyNow = lookAtThreadEnds();
    const bool answered = !readyNow && awaitsAnswer && awaitAnswer(sent);
    if (answered && !std::exchange(m_skippedLook, true)) {
        // Nothing else was there before, so the descriptors can wait for the next pass: this saves a system call.
        m_bell->wakeUp();
        lookAtThreadEnds();
        return;
    }
    m_skippedLook = false;

    const bool sleeps = mayWait && !readyNow && !answered && m_bell->fallAsleep();
    const auto sleptAt = awaitsAnswer && sleeps ? std::chrono::steady_clock::now() : sent;
    if (sleeps && patience) {
        // An alarm that is due before libuv polls would not end the poll, hence the stop.
        uv_update_time(&m_native->loop);
        uv_timer_start(
            &m_native->alarm, [](uv_timer_t* alarm) { uv_stop(alarm->loop); }, patience->count(), 0);
    }
    uv_run(&m_native->loop, sleeps ? UV_RUN_ONCE : UV_RUN_NOWAIT);
    uv_timer_stop(&m_native->alarm);
    m_bell->wakeUp();
    lookAtThreadEnds();
    if (awaitsAnswer && sleeps && !m_lostProcessor)
        m_answersSoon = std::chrono::steady_clock::now() - sleptAt < SPIN_TIME;
}

bool QKLPoller::lookAtThreadEnds()
{
    bool anyReady = false;
    for (QKLWatch* watch : m_threadWatches) {
        if (const int events = watch->m_threadEnd->readiness() & watch->m_wanted) {
            watch->see(events);
            anyReady = true;
        }
    }
    return anyReady;
}

/// True when one of the thread ends has handed messages over since the last look; those are the ones in `m_senders`.
bool QKLPoller::hasSentOnThreadEnds()
{
    m_senders.clear();
    for (QKLWatch* watch : m_threadWatches) {
        const std::uint64_t count = watch->m_threadEnd->sent();
        if (std::exchange(watch->m_sentBefore, count) != count)
            m_senders.push_back(watch->m_threadEnd);
    }
    return !m_senders.empty();
}

/// Stays awake while the other threads have not yet taken what they were sent, in case the answer comes soon, and a
/// while after if the last answer came that soon; true when the bell has rung meanwhile. Waiting on after the work was
/// taken is worth it only for a thread whose answers follow the taking at once, and would be spent for nothing every
/// time by one whose answers come late. A thread that has lost the processor meanwhile stops, since the processors
/// have better things to do, and so does one that would leave too few of them to the rest. Such a thread may fall
/// asleep before its work is taken, and then how long it sleeps says nothing of how soon answers follow the taking.
bool QKLPoller::awaitAnswer(std::chrono::steady_clock::time_point sent)
{
    const auto isTaken = [this] { return std::ranges::all_of(m_senders, &QKLThreadEnd::isTaken); };
    const auto afterTaking = m_answersSoon ? SPIN_TIME : std::chrono::microseconds::zero();
    const auto limit = sent + LONGEST_SPIN;
    auto deadline = sent + afterTaking;
    m_lostProcessor = false;
    const AwakeCount counted;
    if (!counted.isCounted())
        return false;
    for (auto now = sent; !m_bell->hasRung(); relax()) {
        const auto before = std::exchange(now, std::chrono::steady_clock::now());
        if (now - before > LONGEST_PAUSE) {
            m_lostProcessor = true;
            return false;
        }
        if (isTaken()) {
            if (now >= deadline)
                return m_answersSoon = false;
        } else if (now >= limit) {
            return false;
        } else {
            deadline = std::min(now + afterTaking, limit);
        }
    }
    return m_answersSoon = true;
}

int QKLWatch::watch(const QKLHandlePtr& handle, int events)
{
    if (handle != m_handle && open(handle) != 0)
        return -1;
    if (std::exchange(m_wanted, events) == events)
        return 0;
    if (m_poll)
        uv_poll_start(m_poll, events, onEvents);
    else
        m_threadEnd->want(events);
    return 0;
}

int QKLWatch::open(const QKLHandlePtr& handle)
{
    reset();
    m_threadEnd = dynamic_cast<QKLThreadEnd*>(handle.get());
    if (m_threadEnd) {
        m_handle = handle;
        m_threadEnd->setBell(m_poller.m_bell);
        m_sentBefore = m_threadEnd->sent();
        m_poller.m_threadWatches.push_back(this);
        return 0;
    }

    auto poll = std::make_unique<uv_poll_t>();
    if (const int result = uv_poll_init(&m_poller.m_native->loop, poll.get(), handle->getHandle())) {
        errno = -result;
        return -1;
    }
    m_handle = handle;
    m_poll = poll.release();
    m_poll->data = this;
    return 0;
}

void QKLWatch::reset()
{
    if (m_poll) {
        uv_close(asHandle(std::exchange(m_poll, nullptr)),
                 [](uv_handle_t* poll) { delete reinterpret_cast<uv_poll_t*>(poll); });
    } else if (m_threadEnd) {
        std::exchange(m_threadEnd, nullptr)->setBell(nullptr);
        std::erase(m_poller.m_threadWatches, this);
    }
    m_handle.reset();
    m_wanted = m_seen = 0;
}

void QKLWatch::onEvents(uv_poll_t* poll, int status, int events)
{
    auto& self = *static_cast<QKLWatch*>(poll->data);
    if (status < 0) {
        // libuv has stopped watching. The next read or write finds out what went wrong.
        self.m_wanted = 0;
        events = READABLE | WRITABLE | HUNG_UP;
    }
    self.see(events);
}

void QKLWatch::see(int events)
{
    m_seen |= events;
    m_observer.notice();
}

}  // namespace QKL
