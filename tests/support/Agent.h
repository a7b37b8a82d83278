// Real agents for end-to-end tests; link `qkl_harness`.
//
//     Agent agent;
//     auto client = agent.connect();
//     EXPECT_EQ(valueAt(client.call("sample", "<echo><text>hi</text></echo>"), "/data/sample/echo/text"), "hi");
#pragma once

#include "QKLSecurity/QKLSID.h"
#include "support/Client.h"
#include "support/Process.h"
#include "support/TestRoot.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace QKL::Test {

/// The paths of the two programs.
extern const std::string QKLAGENT;
extern const std::string QKLCALL;

/// A port on 127.0.0.1 that no other test gets while this lives, and on which an agent can still listen.
class FreePort {
public:
    FreePort();
    int number() const { return m_number; }

private:
    QKLHandle m_socket;
    int m_number = 0;
};

/// A `qklagent` process in a root of its own, with the sample operators. It is stopped when the test ends, and the
/// test fails unless it exits with 0, as it does not after a sanitizer's report. A failed test shows its log.
class Agent {
public:
    enum Start { Running, Stopped };
    /// That of every user made by `addUser`.
    static constexpr const char* PASSWORD = "open-sesame-4711";

    explicit Agent(Start start = Running);
    ~Agent();

    const TemporaryFolder& root() const { return m_root; }
    const std::string& eid() const { return m_eid; }
    int port() const { return m_port.number(); }
    std::string socket() const { return m_root / "run/qkagent.sock"; }
    std::string certificate() const { return m_root / "etc/agent.pem"; }

    /// Returns once it listens.
    void start(int logLevel = 3);
    /// By SIGTERM; fails the test unless the exit code is 0.
    void stop();
    void restart();
    void kill();
    /// The exit code of an agent that ends by itself.
    int wait();

    pid_t pid() const { return m_process->pid(); }
    int descriptorCount() const;
    /// The programs that it has started, zombies too.
    std::vector<pid_t> children() const;
    /// Of all its runs so far.
    std::string log() const;
    [[nodiscard]] bool awaitLog(std::string_view text) const;

    /// Lets `edit` change the configuration's `data` element: in the file or, when running, through the agent.
    void configure(const std::function<void(QKLMessageIterator data)>& edit);
    /// Sets one value below `data`, such as "sample/configuration/custom/queue_limit".
    void configure(const std::string& path, const std::string& value);
    /// `options` are those of `qklagent adduser`, such as {"--full-access"}.
    void addUser(const std::string& name, const std::vector<std::string>& options = {});
    /// A user with these rights.
    void addUser(const std::string& name, std::initializer_list<Right> rights);
    /// Adds the folder of a library built by `qkl_add_plugin`, for the next start.
    void addPlugin(const std::string& library);
    /// Declares an external program as the plug-in `name` of `type`, "extern" or "extern_single", for the next start.
    /// `fields` are those of its parameters, such as "<path>sample_extern</path>".
    void declareProgram(const std::string& name, const std::string& type, const std::string& fields);
    /// Makes this agent, which must be stopped, a slave. The master may be running.
    void join(const Agent& master);

    /// Over the Unix socket, with full access.
    Client connect() const;
    /// Over TLS, greeted but not logged in.
    Client connectTls() const;
    /// Over TLS, as a user made by `addUser`.
    Client login(const std::string& user) const;
    /// Runs `qklcall --root` with these further arguments.
    Outcome qklcall(const std::vector<std::string>& arguments) const;

private:
    std::string qklagent(const std::string& command, const std::vector<std::string>& options) const;

    TemporaryFolder m_root;
    FreePort m_port;
    std::string m_eid;
    std::unique_ptr<Process> m_process;
    std::string m_earlierLogs;
    int m_logLevel = 0;
};

}  // namespace QKL::Test
