#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLProcess.h"
#include "QKLConnection/QKLEventLoop.h"

#include <functional>
#include <memory>

namespace QKL {

/// Sees a child process to its end without ever blocking the loop, which holds the watch until the child is reaped.
/// Clearing the loop kills the child.
class QKLProcessWatch : public virtual QKLRefCounter {
public:
    static Ref<QKLProcessWatch> start(std::shared_ptr<QKLProcess> child, const Ref<QKLEventLoopPrototype>& loop);
    ~QKLProcessWatch() override;

    /// Kills the child unless it has ended after `grace`. Of several deadlines, the earliest holds.
    void endWithin(QKLClock::Duration grace);
    /// Calls `then` when the child has ended, which may be at once, or else after `patience`. One wait at a time.
    void await(QKLClock::Duration patience, std::function<void()> then);

private:
    class Worker;

    explicit QKLProcessWatch(std::shared_ptr<QKLProcess> child);

    const std::unique_ptr<Worker> m_worker;
};

}  // namespace QKL
