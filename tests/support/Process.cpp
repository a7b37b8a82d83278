#include "support/Process.h"

#include "QKLCommon/QKLFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace QKL::Test {
namespace {

constexpr int KILLED_BY_SIGNAL = 128;
constexpr int NOT_STARTED = 127;

int newOutputFile()
{
    const int file = memfd_create("output", MFD_CLOEXEC);
    fcntl(file, F_SETFL, O_APPEND);
    return file;
}

std::string contentOf(const QKLHandle& file)
{
    return readFile("/proc/self/fd/" + std::to_string(file.getHandle())).value();
}

}  // namespace

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Process::Process(const std::vector<std::string>& command) : m_out(newOutputFile()), m_err(newOutputFile())
{
    int input[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        throw std::runtime_error("cannot start " + command.front());
    const QKLHandle childInput(input[0]);
    m_input = makeHandle(input[1]);

    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + command.front());
    if (m_pid > 0)
        return;

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(childInput.getHandle(), STDIN_FILENO);
    dup2(m_out.getHandle(), STDOUT_FILENO);
    dup2(m_err.getHandle(), STDERR_FILENO);
    if (getppid() == parent)
        execvp(arguments.front(), arguments.data());
    _exit(NOT_STARTED);
}

Process::~Process()
{
    if (hasEnded())
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

void Process::write(std::string_view input)
{
    send(m_input->getHandle(), input.data(), input.size(), MSG_NOSIGNAL);
}

void Process::closeInput()
{
    shutdown(m_input->getHandle(), SHUT_WR);
}

std::string Process::out() const
{
    return contentOf(m_out);
}

std::string Process::err() const
{
    return contentOf(m_err);
}

void Process::signal(int number)
{
    if (!hasEnded())
        kill(m_pid, number);
}

bool Process::hasEnded()
{
    if (int status = 0; !m_exitCode && waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : KILLED_BY_SIGNAL + WTERMSIG(status);
    return m_exitCode.has_value();
}

int Process::wait()
{
    if (!eventually([this] { return hasEnded(); }))
        throw std::runtime_error("a process does not end; it wrote:\n" + err());
    return *m_exitCode;
}

Outcome run(const std::vector<std::string>& command, std::string_view input)
{
    Process process(command);
    process.write(input);
    process.closeInput();
    return {process.wait(), process.out(), process.err()};
}

std::size_t statusOf(pid_t pid, std::string_view key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    throw std::runtime_error("no " + std::string(key) + " in the status of " + std::to_string(pid));
}

std::size_t residentFromNow(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return statusOf(pid, "VmRSS");
}

}  // namespace QKL::Test
