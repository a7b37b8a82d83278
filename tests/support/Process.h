#pragma once

#include "QKLCore/QKLHandle.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL::Test {

/// How long anything may take before a test gives up on it.
constexpr std::chrono::seconds PATIENCE{30};

/// Whether the condition comes true within `PATIENCE`.
[[nodiscard]] bool eventually(const std::function<bool()>& condition);

/// A child process whose output is kept. It is killed when this object, or the thread that made it, ends.
class Process {
public:
    /// A program without a path is looked for in PATH; `env NAME=VALUE program` gives it environment values.
    explicit Process(const std::vector<std::string>& command);
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return m_pid; }
    void write(std::string_view input);
    void closeInput();
    /// All that it has written so far.
    std::string out() const;
    std::string err() const;

    void signal(int number);
    bool hasEnded();
    /// The exit code, or 128 and the signal that ended it. Throws when it does not end.
    int wait();

private:
    QKLHandlePtr m_input;
    QKLHandle m_out;
    QKLHandle m_err;
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
};

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

/// Runs a program to its end.
Outcome run(const std::vector<std::string>& command, std::string_view input = {});

/// A value of /proc/PID/status, in bytes.
std::size_t statusOf(pid_t pid, std::string_view key);
/// The process's resident memory, from which its high-water mark starts afresh, so that a peak from before does not
/// count.
std::size_t residentFromNow(pid_t pid);

}  // namespace QKL::Test
