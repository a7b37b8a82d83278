// Instances that run on a loop of their own: on an operator thread, or as the work of a whole process.
#pragma once

#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLCore/QKLHandle.h"
#include "QKLCore/QKLLibrary.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace QKL {

/// All that an operator thread shares with its starter.
struct OpProcArgs {
    QKLLibraryPtr libraryGuard;  ///< first, so that it outlives the factory
    Ref<QKLOpFactory> factory;
    QKLHandlePtr pipe;
    QKLMessageHolder configuration;  ///< may be empty
    Ref<QKLEventLoopPrototype> starterLoop;
};

/// Runs one instance on a new thread until its pipe closes. The thread's number, or nothing with errno set.
std::optional<int> startOperatorThread(std::unique_ptr<OpProcArgs> arguments);

/// Drops the holds on factories and libraries that ending operator threads have handed over to the calling thread,
/// their starter's. Each is dropped on a later pass of its loop anyway; whoever blocks that loop, waiting for a
/// library to be let go of, calls this before each look.
void dropHandedOverHolds();

/// Waits, in real time, until no operator thread is left; false when `patience` ran out first. A thread cannot be
/// stopped inside a command, so a host that gets false ends with `std::quick_exit`, which destroys nothing under it.
bool waitForOperatorThreads(std::chrono::milliseconds patience);

/// Gives `instance` a loop, lets `configure` prepare it, and serves the two handles on the calling thread until they
/// close. False, after a log record, when it could not start or ended with an exception.
bool runInstance(const Ref<QKLOperatorPrototype>& instance, const QKLHandlePtr& in, const QKLHandlePtr& out,
                 const std::function<void()>& configure);

/// A new instance; throws when the factory gives none.
Ref<QKLOperatorPrototype> makeInstance(QKLOpFactory& factory);
/// Runs code that an operator brings. False, after a log record, when it threw.
bool survive(std::string_view operatorID, const std::function<void()>& work);

}  // namespace QKL
