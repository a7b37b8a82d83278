#pragma once

#include "QKLCommon/QKLFormat.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// Writes one log record, for example `QKL_LOG(Info, "Close %s", id)`. Evaluates nothing when the level is off.
#define QKL_LOG(level, ...)                                                                                            \
    (::QKL::isLogged(::QKL::LogLevel::level) ? ::QKL::Log2("QKLControl", __FILE__, __LINE__, __PRETTY_FUNCTION__)      \
                                                   .put(::QKL::LogLevel::level, ::QKL::formatText(__VA_ARGS__))        \
                                             : void())

/// The qualified name of the enclosing function, such as "QKL::QKLAccesserPoolPrototype::send".
#define QKL_FUNCTION ::QKL::qualifiedName(__PRETTY_FUNCTION__)

namespace QKL {

enum class LogLevel {
    Error = 1,    ///< errors and dropped work
    Warning = 2,  ///< refusals and failures that are survived
    Info = 3,     ///< lifecycle: start, stop, disconnects, cancels
    Debug = 4,    ///< diagnostics of queues, tasks and in-flight records
    Trace = 5,    ///< one line per message
    Dump = 6,     ///< full message texts
};

/// The process-wide debug level: records above it are not made.
extern std::atomic<int> debug_level;

inline bool isLogged(LogLevel level)
{
    return debug_level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

std::string_view qualifiedName(std::string_view signature);

namespace Debug {
/// The logging settings of an agent configuration.
struct Configuration {
    std::optional<int> level;  ///< when unset, the level that the host chose
};
}  // namespace Debug

/// The place in the code that a record comes from. Records go to standard error, from any thread.
struct Logger {
    using Sink = std::function<void(LogLevel level, std::string_view text)>;

    void put(LogLevel level, std::string_view text) const;

    /// The host's choice of level, which holds while the configuration names none.
    static void setDefaultLevel(int level);
    static void configure(const Debug::Configuration& settings, std::string_view component);
    /// Sends records to `sink`, one at a time, instead of standard error; an empty sink undoes that.
    static void redirect(Sink sink);

    const char* component;
    const char* file;
    int line;
    const char* function;
};

inline Logger Log2(const char* component, const char* file, int line, const char* function)
{
    return {component, file, line, function};
}

}  // namespace QKL
