/*
 * Runs an agent as a child process in a temporary root and opens clients to it. The constructor
 * lets init fill the root, start launches the agent and waits for its ready line, and both stop
 * and kill finish in wait, which keeps the log and drops the process. Whether there is a process
 * also decides how configure works. The functions that use the pid need a started agent.
 */
#include "support/Agent.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLMessage/QKLPackets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t LOG_SHOWN = 16 << 10;

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void requireAnswer(const QKLMessageHolder& reply)
{
    if (errorCode(reply) != 0)
        throw std::runtime_error("the agent refuses:\n" + reply->text());
}

}  // namespace

const std::string QKLAGENT = QKL_BIN_FOLDER "/qklagent";
const std::string QKLCALL = QKL_BIN_FOLDER "/qklcall";

// The system gives a bound port to nobody who asks for any free one. But as long as this socket does not listen,
// another that allows reuse may bind it by number.
FreePort::FreePort() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const int on = 1;
    // The address still has port 0, so bind picks a free one and getsockname reads it back. Reuse
    // has to be set before bind to count for it.
    if (setsockopt(m_socket.getHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(m_socket.getHandle(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(m_socket.getHandle(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("there is no free port");
    m_number = ntohs(address.sin_port);
}

Agent::Agent(Start state)
{
    m_eid = qklagent("init", {"--port", std::to_string(port()), "--with-samples"});
    // Takes off the character that ends the printed line, because the rest serves as a host in
    // requests.
    m_eid.pop_back();
    if (state == Running)
        start();
}

Agent::~Agent()
{
    // An exception that left the destructor would terminate the whole test program, so it becomes
    // a test failure.
    try {
        stop();
    } catch (const std::exception&) {
        ADD_FAILURE() << "the agent does not stop";
    }
    // A test that is being left by an exception may not be recorded as failed yet, hence the
    // second condition.
    if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
        const std::string all = log();
        // The minimum keeps the subtraction from wrapping around: a log of 20000 bytes is shown
        // from byte 3616, one of 1000 bytes from its start.
        std::cerr << "--- the log of agent " << m_eid << " ends:\n"
                  << all.substr(all.size() - std::min(all.size(), LOG_SHOWN));
    }
}

void Agent::start(int logLevel)
{
    stop();
    m_logLevel = logLevel;
    m_process = std::make_unique<Process>(
        std::vector<std::string>{QKLAGENT, "run", "--root", m_root.path(), "--log-level", std::to_string(logLevel)});
    const auto isReady = [this] { return m_process->out().starts_with("ready\n"); };
    // An agent that ends early cuts the waiting short, and the second look at the output tells
    // that case from success.
    if (!eventually([&] { return isReady() || m_process->hasEnded(); }) || !isReady())
        throw std::runtime_error("the agent does not start:\n" + m_process->err());
}

void Agent::stop()
{
    if (!m_process)
        return;
    m_process->signal(SIGTERM);
    EXPECT_EQ(wait(), 0) << "the exit code of agent " << m_eid;
}

void Agent::restart()
{
    start(m_logLevel);
}

void Agent::kill()
{
    // Unlike stop, this needs a process. The exit code is ignored, since a killed agent cannot end
    // with 0.
    m_process->signal(SIGKILL);
    wait();
}

int Agent::wait()
{
    const int exitCode = m_process->wait();
    // Comes after the wait, so that the last output is included, and before the reset, because log
    // reads from the process. It assigns rather than appends, as log already begins with the
    // earlier runs.
    m_earlierLogs = log();
    m_process.reset();
    return exitCode;
}

int Agent::descriptorCount() const
{
    const OpenDir descriptors("/proc/" + std::to_string(pid()) + "/fd", false);
    return static_cast<int>(std::distance(descriptors.begin(), descriptors.end()));
}

std::vector<pid_t> Agent::children() const
{
    // The kernel lists children by the thread that made them; this is the list of the main thread,
    // whose id equals the pid.
    std::ifstream list(formatText("/proc/%d/task/%d/children", pid(), pid()));
    return {std::istream_iterator<pid_t>(list), {}};
}

std::string Agent::log() const
{
    return m_process ? m_earlierLogs + m_process->err() : m_earlierLogs;
}

bool Agent::awaitLog(std::string_view text) const
{
    return eventually([&] { return log().find(text) != std::string::npos; });
}

void Agent::configure(const std::function<void(QKLMessageIterator)>& edit)
{
    const std::string file = m_root / "etc/reveded.conf";
    // The file is loaded into a request, so that one edited message serves both ways: sent to a
    // running agent, or saved back to the file.
    auto configuration = makeRequest({}, {});
    if (configuration->loadFile(file) != 0)
        throw std::runtime_error("cannot read " + file);
    edit(configuration->body());
    if (m_process)
        requireAnswer(connect().call(std::move(configuration)));
    else
        configuration->saveFile(file);
}

void Agent::configure(const std::string& path, const std::string& value)
{
    configure([&](QKLMessageIterator data) { data.setString(value, path); });
}

void Agent::addUser(const std::string& name, const std::vector<std::string>& options)
{
    qklagent("adduser", joined({name}, options));
}

void Agent::addUser(const std::string& name, std::initializer_list<Right> rights)
{
    std::vector<std::string> options;
    for (const Right right : rights) {
        // Repeats the option for each right: values 2 and 5 become --right 2 --right 5.
        options.emplace_back("--right");
        options.push_back(std::to_string(static_cast<int>(right)));
    }
    addUser(name, options);
}

void Agent::addPlugin(const std::string& library)
{
    // The plug-in keeps its folder's name: a library x/foo/libfoo.so ends up in plugins/foo.
    const auto folder = fs::path(library).parent_path();
    fs::copy(folder, fs::path(m_root / "plugins") / folder.filename());
}

void Agent::declareProgram(const std::string& name, const std::string& type, const std::string& fields)
{
    // The name is both folder and file, so "tool" gives plugins/tool/tool.voc. The fields go in as
    // they are, and so must be well-formed XML.
    m_root.write(formatText("plugins/%s/%s.voc", name, name),
                 formatText("<data><parameter><id>%s</id><name>plugins</name><declaration>"
                            "<params type='plugin_params_externType'><type>%s</type>%s</params>"
                            "</declaration></parameter></data>",
                            name, type, fields));
}

void Agent::join(const Agent& master)
{
    qklagent("join", {"--master", master.root().path()});
}

Client Agent::connect() const
{
    return {makeRef<QKLNamedPipePrototype>(), {QKLNamedPipePrototype::getClassName(), socket()}};
}

Client Agent::connectTls() const
{
    const auto pipe = makeRef<QKLSSLPipePrototype>();
    pipe->setTrustedFile(certificate());
    return {pipe, {QKLSSLPipePrototype::getClassName(), "127.0.0.1", port()}};
}

Client Agent::login(const std::string& user) const
{
    auto client = connectTls();
    // A refused login throws here, so a client that is returned has been accepted.
    requireAnswer(client.login(user, PASSWORD));
    return client;
}

Outcome Agent::qklcall(const std::vector<std::string>& arguments) const
{
    return run(joined({QKLCALL, "--root", m_root.path()}, arguments));
}

std::string Agent::qklagent(const std::string& command, const std::vector<std::string>& options) const
{
    // PASSWORD goes along with every command; login later sends the same one.
    const auto outcome = run(joined({QKLAGENT, command, "--root", m_root.path()}, options), PASSWORD);
    if (outcome.exitCode != 0)
        throw std::runtime_error("qklagent " + command + " failed: " + outcome.err);
    return outcome.out;
}

}  // namespace QKL::Test
