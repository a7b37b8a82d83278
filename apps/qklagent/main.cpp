// qklagent: makes an agent's root, and runs the agent in it.
#include "QKLCommon/QKLHost.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "common/Terminal.h"
#include "qklagent/Commands.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace QKL {
namespace {

constexpr const char* FIRST_STEPS = R"(First steps:
  qklagent init --root demo --with-samples
  qklagent run --root demo
  qklcall --root demo --target sample echo text=hi

'qklagent COMMAND --help' tells more about each command.)";

constexpr const char* ABOUT_USERS =
    R"(The password is the first line of standard input. A user of that name is replaced.
A running agent knows the user at once. Local clients need no user: they have full access.

Rights:
    3  ask for versions, vocabularies and the EID      23  see the events of environments
    4  register as a client                            52  see alerts
    5  ping and broadcast                              92  install and uninstall agents
    6  read configuration, state, plug-ins and logs   101  enter child environments
    7  replace the configuration                      112  act as anybody else
    8  cancel requests, connect to other agents, restart)";

constexpr const char* ABOUT_LOGGING =
    R"(Prints "ready" once it listens, and logs to standard error. SIGTERM or Ctrl-C stops it.

Log levels: 0 nothing, 1 errors, 2 refusals, 3 starts and stops, 4 queues, 5 each message, 6 in full.)";

struct Options {
    std::string root;
    std::string address = "127.0.0.1";
    int port = QKLSSLPipePrototype::DEFAULT_PORT;
    bool withSamples = false;
    std::string user;
    std::vector<int> rights;
    bool fullAccess = false;
    std::string master;
    int logLevel = static_cast<int>(LogLevel::Error);
};

CLI::Validator between(int least, int most)
{
    return CLI::Range(least, most).description("");
}

CLI::App& addCommand(CLI::App& app, Options& options, const char* name, const char* summary,
                     const std::function<void()>& work)
{
    auto& command = *app.add_subcommand(name, summary)->footer("")->group("Commands");
    command.add_option("--root", options.root, "The agent's folder")->type_name("DIR")->envname("QKL_ROOT")->required();
    command.callback([&options, work] {
        if (options.root.empty())
            fail("--root names no folder");
        setConfigAgentRoot(options.root);
        work();
    });
    return command;
}

void describeInit(CLI::App& app, Options& o)
{
    auto& init = addCommand(app, o, "init", "Make the root folder of a new agent and print its id, the EID",
                            [&o] { initRoot(o.address, o.port, o.withSamples); });
    init.add_option("--address", o.address, "Where to listen for TLS clients")->type_name("A")->capture_default_str();
    init.add_option("--port", o.port, "On which port")
        ->type_name("N")
        ->check(between(1, UINT16_MAX))
        ->capture_default_str();
    init.add_flag("--with-samples", o.withSamples, "Add the sample operators");
}

void describeAddUser(CLI::App& app, Options& o)
{
    auto& add = addCommand(app, o, "adduser", "Add a user who can log in over TLS", [&o] {
        addUser(o.user, {o.fullAccess, {o.rights.begin(), o.rights.end()}});
    });
    add.footer(ABOUT_USERS);
    add.add_option("NAME", o.user, "The user's name")->type_name("")->required();
    add.add_option("--right", o.rights, "Grant one right; may be repeated")
        ->type_name("N")
        ->allow_extra_args(false)
        ->check(between(1, UINT16_MAX));
    add.add_flag("--full-access", o.fullAccess, "Grant every right");
}

void describeJoin(CLI::App& app, Options& o)
{
    auto& join =
        addCommand(app, o, "join", "Make a stopped agent the slave of another", [&o] { joinMaster(o.master); });
    join.footer("Gives each of the two the other's address and certificate, and a fresh secret that they share.");
    join.add_option("--master", o.master, "The root folder of the master")->type_name("DIR")->required();
}

void describeRun(CLI::App& app, Options& o)
{
    auto& run = addCommand(app, o, "run", "Run the agent in the foreground", [&o] {
        Logger::setDefaultLevel(o.logLevel);
        runAgent();
    });
    run.footer(ABOUT_LOGGING);
    run.add_option("--log-level", o.logLevel, "How much to log")
        ->type_name("N")
        ->check(between(0, static_cast<int>(LogLevel::Dump)))
        ->capture_default_str();
}

int runCommandLine(int argc, char** argv)
{
    Options options;
    CLI::App app("Sets up and runs an agent, which routes requests from clients to operators.", "qklagent");
    app.set_version_flag("--version", getProductVersion(), "Print the version and exit");
    app.require_subcommand(0, 1)->footer(FIRST_STEPS);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    for (const auto describe : {describeInit, describeAddUser, describeJoin, describeRun})
        describe(app, options);

    try {
        app.parse(argc, argv);
        if (!app.get_subcommands().empty())
            return EXIT_SUCCESS;
        std::cerr << app.help();
    } catch (const CLI::Success& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        fail("%s; see 'qklagent --help'", error.what());
    }
    return EXIT_FAILURE;
}

}  // namespace
}  // namespace QKL

int main(int argc, char** argv)
{
    QKL::Logger::setDefaultLevel(0);  // until an agent runs, every failure is told in one line of our own
    int code = EXIT_FAILURE;
    try {
        code = QKL::runCommandLine(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "qklagent: " << error.what() << '\n';
    }

    // An operator that would not stop may still be using what its plug-in destroys in an ordinary exit.
    if (!QKL::waitForOperatorThreads(std::chrono::seconds(2)))
        std::quick_exit(code);
    return code;
}
