/*
 * Waits for a child process on an event loop, woken by a descriptor that turns readable or, when
 * there is none, by a repeated timer. The worker keeps two deadlines, one for killing the child
 * and one for giving up on it, and `plan` schedules the next `serve` for the nearest of them.
 * `serve` kills when that is due, tries to reap, and hands the waiting function its turn. Once the
 * child is reaped, the worker leaves the loop.
 */
#include "QKLConnection/QKLProcessWatch.h"

#include "QKLConnection/QKLLoopCore.h"

#include <algorithm>

namespace QKL {
namespace {

constexpr QKLClock::TimePoint NEVER = QKLClock::TimePoint::max();
/// How often a child is looked at when there is no descriptor to tell of its end.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};
/// A killed child ends at once, unless the kernel holds it.
constexpr std::chrono::seconds KILL_PATIENCE{1};

}  // namespace

class QKLProcessWatch::Worker final : public QKLLoopWorker {
public:
    Worker(QKLProcessWatch& owner, std::shared_ptr<QKLProcess> child) : QKLLoopWorker(owner), m_child(std::move(child))
    {
    }

    void start(const Ref<QKLEventLoopPrototype>& loop)
    {
        setLoop(loop);
        if (!join())
            return abandon();

        const QKLHandlePtr end = makeHandle(m_child->openEndDescriptor());
        m_end.emplace(poller(), *this);
        // Without a usable descriptor `m_end` is left empty, which is what makes `plan` fall back
        // to polling.
        if (!end->isValid() || m_end->watch(end, QKLWatch::READABLE) != 0)
            m_end.reset();
        plan();
    }

    void endWithin(QKLClock::Duration grace)
    {
        m_killAt = std::min(m_killAt, QKLClock::now() + grace);
        plan();
    }

    void await(QKLClock::Duration patience, std::function<void()> then)
    {
        if (!hasJoined() || m_child->wait())
            return then();
        m_then = std::move(then);
        m_giveUpAt = QKLClock::now() + patience;
        plan();
    }

private:
    void plan()
    {
        const auto now = QKLClock::now();
        // With a descriptor and no deadlines the result is `NEVER` and nothing is scheduled.
        // Without a descriptor, a kill due in 20 ms wins over the poll in 50 ms.
        const auto next = std::min({m_killAt, m_giveUpAt, m_end ? NEVER : now + POLL_INTERVAL});
        if (next != NEVER)
            scheduleAfter(std::max(next, now) - now);
    }

    void serve() override
    {
        const auto now = QKLClock::now();
        if (now >= m_killAt) {
            m_killAt = NEVER;
            m_child->kill();
        }

        const bool ended = m_child->wait().has_value();
        std::function<void()> then;
        if (ended || now >= m_giveUpAt) {
            m_giveUpAt = NEVER;
            // Emptied before the call, so that `then` can itself call `await` and its new function
            // is not lost.
            then.swap(m_then);
        }
        // Holds the reference that `leave` returns until the end, because `plan` and `then` still
        // run afterwards.
        const auto held = ended ? stop() : nullptr;
        plan();
        if (then)
            then();
    }

    void abandon() override
    {
        m_child->kill();
        m_child->wait(KILL_PATIENCE);
        const auto held = stop();
        // Destroyed without being called, and before `held`, since locals go in reverse order.
        const auto dropped = std::exchange(m_then, nullptr);
    }

    [[nodiscard]] Ref<QKLRefCounter> stop()
    {
        m_end.reset();
        return leave();
    }

    const std::shared_ptr<QKLProcess> m_child;
    std::optional<QKLWatch> m_end;
    std::function<void()> m_then;
    QKLClock::TimePoint m_killAt = NEVER;
    QKLClock::TimePoint m_giveUpAt = NEVER;
};

QKLProcessWatch::QKLProcessWatch(std::shared_ptr<QKLProcess> child)
    : m_worker(std::make_unique<Worker>(*this, std::move(child)))
{
}

QKLProcessWatch::~QKLProcessWatch() = default;

Ref<QKLProcessWatch> QKLProcessWatch::start(std::shared_ptr<QKLProcess> child, const Ref<QKLEventLoopPrototype>& loop)
{
    const Ref<QKLProcessWatch> watch(new QKLProcessWatch(std::move(child)));
    watch->m_worker->start(loop);
    return watch;
}

void QKLProcessWatch::endWithin(QKLClock::Duration grace)
{
    m_worker->endWithin(grace);
}

void QKLProcessWatch::await(QKLClock::Duration patience, std::function<void()> then)
{
    m_worker->await(patience, std::move(then));
}

}  // namespace QKL
