#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace QKL {

/// The steady clock that every timer and wait reads. Tests move it forward by hand. Safe on any thread.
class QKLClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    static TimePoint now();
    /// Pauses the calling thread until the clock has moved on by `duration`.
    static void sleepFor(Duration duration);

    /// Jumps forward and wakes every loop and sleeper of the process.
    static void advance(Duration duration);
    /// While on, `sleepFor` advances the clock instead of waiting for it.
    static void skipSleeps(bool on);
    /// Calls `wake` after every `advance`, on the advancing thread, for as long as the result is held.
    [[nodiscard]] static std::shared_ptr<void> onAdvance(std::function<void()> wake);
};

/// The clock in milliseconds; it wraps around, so only differences mean anything.
std::uint32_t timeGetTime();
std::uint32_t GetTickCount();
void Sleep(std::uint32_t milliseconds);

}  // namespace QKL
