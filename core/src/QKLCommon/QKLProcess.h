// Child processes. Each starts in a session of its own, with no signal blocked or ignored, and with no descriptor
// but the standard three.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QKL {

/// The path of a program, and then its arguments.
using ExecutionArgs = std::vector<std::string>;

/// A child that does not outlive this object. One thread at a time.
class QKLProcess {
public:
    static constexpr int NO_DESCRIPTOR = -1;
    /// The exit code of a child that a signal ended, or whose end somebody else has collected.
    static constexpr int NO_EXIT_CODE = -1;

    struct Setup {
        ExecutionArgs arguments;
        std::vector<std::string> environment = {};  ///< NAME=VALUE, on top of this process's own
        int channel = NO_DESCRIPTOR;                ///< its standard input and output; all else is /dev/null
        std::string scratchFile = {};               ///< removed once the child has ended
    };

    /// Null with errno set when the program cannot be run.
    static std::unique_ptr<QKLProcess> start(const Setup& setup);

    QKLProcess(const QKLProcess&) = delete;
    QKLProcess& operator=(const QKLProcess&) = delete;
    ~QKLProcess();

    int pid() const { return m_pid; }
    /// The exit code, or nothing while the child still runs after `patience` of real time.
    std::optional<int> wait(std::chrono::milliseconds patience = {});
    /// Does not wait for the end.
    void kill();
    /// A new descriptor that is readable once the child has ended; `NO_DESCRIPTOR` when none can be had.
    int openEndDescriptor() const;

private:
    QKLProcess(int pid, std::string scratchFile) : m_pid(pid), m_scratchFile(std::move(scratchFile)) {}
    bool reap(bool block);

    const int m_pid;
    const std::string m_scratchFile;
    std::optional<int> m_exitCode;
};

struct HWExec {
    /// Nobody waits for the program, and it may outlive this process.
    static constexpr int DETACHED = 8;

    /// Starts a program; "cmd", "/C" and a command line is that line in the shell. `DETACHED` is the only mode.
    /// 0, or -1 with errno and the last error text set.
    static int exec(const ExecutionArgs& arguments, int mode, const std::vector<std::string>& environment = {});
    /// The command line that the shell reads as exactly these arguments, whatever is in them.
    static std::string GetCommanLineFromArgs(const ExecutionArgs& arguments);
};

}  // namespace QKL
