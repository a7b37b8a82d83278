#include "QKLCommon/QKLClock.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

namespace QKL {
namespace {

std::atomic<QKLClock::Duration> offset{};
std::atomic<bool> skippingSleeps = false;

struct Watchers {
    std::mutex mutex;
    std::condition_variable advanced;
    std::list<std::function<void()>> callbacks;
};

/// Never destroyed: detached threads may sleep while the process exits.
Watchers& watchers()
{
    static auto& instance = *new Watchers;
    return instance;
}

}  // namespace

QKLClock::TimePoint QKLClock::now()
{
    return std::chrono::steady_clock::now() + offset.load();
}

void QKLClock::sleepFor(Duration duration)
{
    if (skippingSleeps)
        return advance(duration);

    const TimePoint deadline = now() + duration;
    std::unique_lock lock(watchers().mutex);
    while (now() < deadline)
        watchers().advanced.wait_until(lock, deadline - offset.load());
}

void QKLClock::advance(Duration duration)
{
    const std::lock_guard lock(watchers().mutex);
    offset = offset.load() + duration;
    watchers().advanced.notify_all();
    for (const auto& wake : watchers().callbacks)
        wake();
}

void QKLClock::skipSleeps(bool on)
{
    skippingSleeps = on;
}

std::shared_ptr<void> QKLClock::onAdvance(std::function<void()> wake)
{
    const std::lock_guard lock(watchers().mutex);
    const auto entry = watchers().callbacks.insert(watchers().callbacks.end(), std::move(wake));
    const auto forget = [entry](void*) {
        const std::lock_guard lock(watchers().mutex);
        watchers().callbacks.erase(entry);
    };
    return {&*entry, forget};
}

std::uint32_t timeGetTime()
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(QKLClock::now().time_since_epoch());
    return static_cast<std::uint32_t>(elapsed.count());
}

std::uint32_t GetTickCount()
{
    return timeGetTime();
}

void Sleep(std::uint32_t milliseconds)
{
    QKLClock::sleepFor(std::chrono::milliseconds(milliseconds));
}

}  // namespace QKL
