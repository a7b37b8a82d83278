#pragma once

#include "QKLCommon/QKLProcess.h"
#include "QKLCore/QKLHandle.h"

#include <map>

namespace QKL {

struct QKLPluginParamsExtern;

/// Starts and stops the child processes that are the instances of one external operator.
///
/// A child has its pipe to the agent on standard input and output. Its only argument is the path of an options file
/// (see `QKLOptionsFileSerializer`), which stays for as long as the child runs.
class QKLExternProgramExecuter {
public:
    /// How long a child that should be ending is waited for.
    static constexpr std::chrono::milliseconds EXIT_PATIENCE{500};
    /// Requests reach the child with their tokens.
    static constexpr bool stripAuth = false;

    /// The first argument is the program: a path, or a name in the agent's `bin`. The entries of `environment` are
    /// NAME=VALUE, and come on top of the agent's own.
    explicit QKLExternProgramExecuter(ExecutionArgs arguments = {}, std::vector<std::string> environment = {});
    explicit QKLExternProgramExecuter(const QKLPluginParamsExtern& parameters);

    /// 0, with the agent's end of the pipe in both handles; or -1 with the last error text set.
    int createProcess(QKLHandlePtr& in, QKLHandlePtr& out, int& pid);
    /// Waits for a child, and sets `exitCode` when it ends in time. If not, it is killed with `force`, and otherwise
    /// left running. Always 0.
    int terminateProcess(int pid, int& exitCode, bool force, std::chrono::milliseconds patience = EXIT_PATIENCE);
    /// As it was given; empty when there is none.
    const std::string& program() const
    {
        static const std::string none;
        return m_arguments.empty() ? none : m_arguments.front();
    }
    /// Null for a child that has been forgotten.
    std::shared_ptr<QKLProcess> process(int pid) const;

private:
    bool start(QKLProcess::Setup setup, QKLHandlePtr& in, QKLHandlePtr& out, int& pid);

    ExecutionArgs m_arguments;
    std::vector<std::string> m_environment;
    std::map<int, std::shared_ptr<QKLProcess>> m_processes;
};

}  // namespace QKL
