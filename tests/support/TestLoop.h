#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLConnection/QKLEventLoop.h"

#include <chrono>

namespace QKL::Test {

using namespace std::chrono_literals;

/// A real loop that the test's thread runs pass by pass.
class TestLoop {
public:
    TestLoop() = default;
    TestLoop(const TestLoop&) = delete;
    ~TestLoop() { m_loop->clear(); }

    operator const Ref<QKLEventLoopPrototype>&() const { return m_loop; }
    QKLEventLoopPrototype* operator->() const { return m_loop.get(); }

    /// False when the condition has not come true after a generous real time.
    template <class Condition>
    [[nodiscard]] bool runUntil(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            m_loop->runPass(5ms);
        }
        return true;
    }

    /// Runs what is due on this thread, and what that makes due.
    void settle()
    {
        for (int pass = 0; pass < 16; ++pass)
            m_loop->runPass(0ms);
    }

    void advance(QKLClock::Duration duration)
    {
        QKLClock::advance(duration);
        settle();
    }

private:
    Ref<QKLEventLoopPrototype> m_loop = makeRef<QKLEventLoopPrototype>();
};

}  // namespace QKL::Test
