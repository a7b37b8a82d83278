#include "QKLCommon/QKLProcess.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLLastError.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <system_error>
#include <thread>

namespace QKL {

namespace {

/// How often a child is looked at when there is no descriptor to wait on.
constexpr std::chrono::milliseconds POLL_INTERVAL{5};

std::vector<const char*> mergedEnvironment(const std::vector<std::string>& additions)
{
    std::map<std::string_view, const char*> byName;
    const auto add = [&](std::string_view entry) { byName[entry.substr(0, entry.find('='))] = entry.data(); };
    for (char** entry = environ; entry && *entry; ++entry)
        add(*entry);
    for (const std::string& entry : additions)
        add(entry);

    std::vector<const char*> merged;
    merged.reserve(byName.size() + 1);
    for (const auto& [name, entry] : byName)
        merged.push_back(entry);
    merged.push_back(nullptr);
    return merged;
}

/// 0 or an errno value.
int arrangeDescriptors(posix_spawn_file_actions_t& actions, int channel)
{
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int error = channel != QKLProcess::NO_DESCRIPTOR && standard != STDERR_FILENO
                              ? posix_spawn_file_actions_adddup2(&actions, channel, standard)
                              : posix_spawn_file_actions_addopen(&actions, standard, "/dev/null", O_RDWR, 0);
        if (error != 0)
            return error;
    }
    // Our own descriptors close by themselves, but those of the host and of plug-ins may not.
    return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

void startAfresh(posix_spawnattr_t& attributes)
{
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
}

/// The child's id, or nothing with errno set.
std::optional<pid_t> spawn(const QKLProcess::Setup& setup)
{
    if (setup.arguments.empty()) {
        SetLastError(EINVAL);
        return std::nullopt;
    }
    std::vector<const char*> arguments;
    for (const std::string& argument : setup.arguments)
        arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    const auto environment = mergedEnvironment(setup.environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    startAfresh(attributes);

    pid_t pid = 0;
    int error = arrangeDescriptors(actions, setup.channel);
    if (error == 0)
        error = posix_spawn(&pid, arguments.front(), &actions, &attributes, const_cast<char**>(arguments.data()),
                            const_cast<char**>(environment.data()));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    SetLastError(error);
    return error == 0 ? std::optional(pid) : std::nullopt;
}

/// The exit code, or nothing while the child runs.
std::optional<int> collect(pid_t pid, bool block)
{
    int status = 0;
    const pid_t ended = TEMP_FAILURE_RETRY(waitpid(pid, &status, block ? 0 : WNOHANG));
    if (ended == 0)
        return std::nullopt;
    return ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : QKLProcess::NO_EXIT_CODE;
}

}  // namespace

std::unique_ptr<QKLProcess> QKLProcess::start(const Setup& setup)
{
    const auto pid = spawn(setup);
    return std::unique_ptr<QKLProcess>(pid ? new QKLProcess(*pid, setup.scratchFile) : nullptr);
}

QKLProcess::~QKLProcess()
{
    kill();
    reap(true);
}

bool QKLProcess::reap(bool block)
{
    if (m_exitCode)
        return true;
    m_exitCode = collect(m_pid, block);
    if (m_exitCode && !m_scratchFile.empty())
        removeFile(m_scratchFile);
    return m_exitCode.has_value();
}

std::optional<int> QKLProcess::wait(std::chrono::milliseconds patience)
{
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + patience;
    while (!reap(false) && steady_clock::now() < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        pollfd end{openEndDescriptor(), POLLIN, 0};
        const auto pause = end.fd == NO_DESCRIPTOR ? POLL_INTERVAL : std::max(left, left.zero());
        poll(&end, 1, static_cast<int>(pause.count()));
        if (end.fd != NO_DESCRIPTOR)
            close(end.fd);
    }
    return m_exitCode;
}

void QKLProcess::kill()
{
    // Once the child is reaped, its id may be somebody else's.
    if (!reap(false))
        ::kill(m_pid, SIGKILL);
}

int QKLProcess::openEndDescriptor() const
{
    return m_exitCode ? NO_DESCRIPTOR : static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
}

int HWExec::exec(const ExecutionArgs& arguments, int mode, const std::vector<std::string>& environment)
{
    QKL_ASSERT(mode == DETACHED && !arguments.empty());
    QKLProcess::Setup setup{arguments, environment};
    if (arguments.size() == 3 && arguments[0] == "cmd" && arguments[1] == "/C")
        setup.arguments = {"/bin/sh", "-c", arguments[2]};

    const auto pid = spawn(setup);
    if (!pid) {
        const int error = GetLastError();
        setErrorMessage("Can't execute \"%s\" : %s", arguments.front(), formatWin32Error(error));
        SetLastError(error);
        return -1;
    }

    try {
        std::thread(collect, *pid, true).detach();
    } catch (const std::system_error& error) {
        QKL_LOG(Warning, "Process %d will not be reaped: %s", *pid, error.what());
    }
    return 0;
}

std::string HWExec::GetCommanLineFromArgs(const ExecutionArgs& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        line += line.empty() ? "'" : " '";
        for (const char character : argument)
            line += character == '\'' ? std::string_view(R"('\'')") : std::string_view(&character, 1);
        line += '\'';
    }
    return line;
}

}  // namespace QKL
