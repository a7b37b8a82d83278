/*
 * Passes the calls of a loop's users on to a `QKLLoopCore`, which keeps the timers and runs the
 * passes. The core is made with the loop and lives as long as it does.
 */
#include "QKLConnection/QKLEventLoop.h"

#include "QKLConnection/QKLLoopCore.h"

namespace QKL {

QKLEventLoopPrototype::QKLEventLoopPrototype() : m_core(std::make_unique<QKLLoopCore>()) {}

QKLEventLoopPrototype::~QKLEventLoopPrototype()
{
    // Ends the work while the loop is still whole, before its members go.
    m_core->clear();
}

void QKLEventLoopPrototype::loop()
{
    m_core->run();
}

void QKLEventLoopPrototype::runPass(std::chrono::milliseconds patience)
{
    m_core->runPass(patience);
}

void QKLEventLoopPrototype::clear()
{
    m_core->clear();
}

void QKLEventLoopPrototype::addHandler(const Ref<QKLTimeoutHandlerPrototype>& handler)
{
    m_core->arm(handler);
}

void QKLEventLoopPrototype::addHandler(const Ref<QKLTimeoutHandlerPrototype>& handler,
                                       std::chrono::steady_clock::duration delay)
{
    m_core->arm(handler, delay);
}

void QKLEventLoopPrototype::delHandler(const Ref<QKLTimeoutHandlerPrototype>& handler)
{
    // A timer is disarmed through itself, without asking this loop's core; null is ignored.
    if (handler)
        QKLTimerQueue::disarm(*handler);
}

void QKLEventLoopPrototype::stopLoop()
{
    m_core->stop();
}

bool QKLEventLoopPrototype::isLoopThread() const
{
    return m_core->isLoopThread();
}

void QKLEventLoopPrototype::invoke(std::function<void()> task)
{
    m_core->invoke(std::move(task));
}

}  // namespace QKL
