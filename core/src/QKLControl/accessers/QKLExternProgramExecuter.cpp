#include "QKLControl/accessers/QKLExternProgramExecuter.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLIOPipe.h"
#include "QKLEnvironment/QKLOptionsFileSerializer.h"

#include <cerrno>

namespace QKL {

namespace {

/// Writes the options file and makes the command that goes with it; false with errno set.
bool getProcessArgv(const ExecutionArgs& arguments, ExecutionArgs& command, std::string& optionsFile)
{
    if (arguments.empty()) {
        SetLastError(EINVAL);
        return false;
    }

    QKLProgramOptions options;
    QKLInstanceFolders::write(options);
    options.addEntry(QKLProgramOptions::AGENT_ROOT, ConfigAgentRoot());
    for (const std::string& argument : std::span(arguments).subspan(1))
        options.addEntry({}, argument);
    if (TemporaryFile::generateTmpName(optionsFile) != 0 || QKLOptionsFileSerializer::write(optionsFile, options) != 0)
        return false;

    const std::string& program = arguments.front();
    const bool isPath = program.find_first_of("/\\") != std::string::npos;
    command = {isPath ? program : QKLInstanceFolders::binary().leaf(program).toString(), optionsFile};
    return true;
}

}  // namespace

QKLExternProgramExecuter::QKLExternProgramExecuter(ExecutionArgs arguments, std::vector<std::string> environment)
    : m_arguments(std::move(arguments)), m_environment(std::move(environment))
{
}

int QKLExternProgramExecuter::createProcess(QKLHandlePtr& in, QKLHandlePtr& out, int& pid)
{
    // Nobody asks after the children that a pool dropped without a request.
    std::erase_if(m_processes, [](const auto& known) { return known.second.use_count() == 1 && known.second->wait(); });

    QKLProcess::Setup setup{m_arguments, m_environment};
    if (getProcessArgv(m_arguments, setup.arguments, setup.scratchFile) && start(setup, in, out, pid))
        return 0;

    const int error = GetLastError();
    const std::string reason = formatWin32Error(error);
    setErrorMessage("Can't execute \"%s\" : %s", setup.arguments.empty() ? "" : setup.arguments.front(), reason);
    if (!setup.scratchFile.empty())
        removeFile(setup.scratchFile);
    SetLastError(error);
    return -1;
}

bool QKLExternProgramExecuter::start(QKLProcess::Setup setup, QKLHandlePtr& in, QKLHandlePtr& out, int& pid)
{
    QKLHandlePtr ownEnd;
    QKLHandlePtr childEnd;
    if (QKLIOPipePrototype::createPipes(ownEnd, childEnd) != 0)
        return false;

    setup.channel = childEnd->getHandle();
    auto child = QKLProcess::start(setup);
    if (!child)
        return false;

    in = out = ownEnd;
    pid = child->pid();
    m_processes[pid] = std::move(child);
    return true;
}

int QKLExternProgramExecuter::terminateProcess(int pid, int& exitCode, bool force, std::chrono::milliseconds patience)
{
    const auto child = process(pid);
    if (!child)
        return 0;

    if (const auto code = child->wait(patience))
        exitCode = *code;
    else if (force)
        child->kill();
    else
        return 0;
    m_processes.erase(pid);
    return 0;
}

std::shared_ptr<QKLProcess> QKLExternProgramExecuter::process(int pid) const
{
    const auto known = m_processes.find(pid);
    return known == m_processes.end() ? nullptr : known->second;
}

}  // namespace QKL
