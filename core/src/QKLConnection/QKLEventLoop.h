#pragma once

#include "QKLConnection/QKLTimeoutHandler.h"

#include <chrono>
#include <functional>
#include <memory>

namespace QKL {

class QKLLoopCore;

/// Runs timers and pipe events on one thread: the one that made it, until another calls `loop`.
///
/// Armed timers, working pipes and listeners are held by their loop, and they or their owners hold the loop. So
/// whoever made a loop ends it with `clear`.
class QKLEventLoopPrototype : public virtual QKLRefCounter {
public:
    /// Throws `std::system_error` when the process has no descriptors left.
    QKLEventLoopPrototype();
    ~QKLEventLoopPrototype() override;

    /// Runs until `stopLoop`, also one that came before this call.
    void loop();
    /// Runs one pass, waiting at most `patience` for something to do.
    void runPass(std::chrono::milliseconds patience);
    /// Closes the pipes and listeners that still work on this loop and drops its timers, calling nobody back. What is
    /// added afterwards is dropped too.
    void clear();

    /// Arms a timer, or re-arms it when it is armed.
    void addHandler(const Ref<QKLTimeoutHandlerPrototype>& handler);
    /// The same, with another first delay than its own.
    void addHandler(const Ref<QKLTimeoutHandlerPrototype>& handler, std::chrono::steady_clock::duration delay);
    void delHandler(const Ref<QKLTimeoutHandlerPrototype>& handler);

    // These three may be called on any thread.
    void stopLoop();
    bool isLoopThread() const;
    /// Runs `task` on the loop's thread, on a later pass.
    void invoke(std::function<void()> task);

private:
    friend class QKLLoopWorker;

    const std::unique_ptr<QKLLoopCore> m_core;
};

}  // namespace QKL
