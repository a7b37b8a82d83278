#pragma once

namespace QKL {

/// What an accesser tells its owner about a request.
enum class RequestEvent : int {
    None = 0,
    Lost = 1,        ///< with its instance, or addressed to an instance that is gone
    Dropped = 2,     ///< from a full queue
    Queued = 3,      ///< no instance is free yet
    Dispatched = 4,  ///< after it had been queued
    TimedOut = 5,
    LimitExceeded = 6,
    OutOfMemory = 7,
    Cancelled = 8,
    Refused = 9,  ///< by the accesser that it was handed to
    LinkClosed = 10,
    PluginNotLoaded = 12,  ///< an external program said so by its exit code
};

}  // namespace QKL
