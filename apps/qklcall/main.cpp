// qklcall: sends one request to an agent and prints the reply.
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLHost.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLMessage/QKLPackets.h"
#include "common/AgentClient.h"
#include "common/DirectorID.h"
#include "common/Terminal.h"

#include <CLI/CLI.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <pugixml.hpp>

#include <iostream>

namespace QKL {
namespace {

enum ExitCode { Answered = 0, ErrorReply = 1, CouldNotAsk = 2 };

constexpr const char* FOOTER = R"(Examples:
  qklcall --root DIR ping
  qklcall --root DIR --target sample echo text=hi point/x=1 point/y=2
  qklcall --connect 127.0.0.1:4434 --ca DIR/etc/agent.pem --user ann get_version

The password of --user is taken from QKL_PASSWORD, or else read from standard input.
Exit code: 0 for an answer, 1 for an error reply, 2 when the request could not be made.)";

struct Options {
    bool isSystemCommand() const { return target.empty() || target == DIRECTOR_ID; }

    std::string root;
    std::string address;
    std::string trustedFile;
    std::string user;
    std::string target;
    std::string host;
    bool progress = false;
    std::string command;
    std::vector<std::string> arguments;
};

void describe(CLI::App& app, Options& options)
{
    app.footer(FOOTER);
    app.set_version_flag("--version", getProductVersion(), "Print the version and exit");
    auto* root = app.add_option("--root", options.root, "Call the agent that runs in this folder (default: QKL_ROOT)");
    auto* connect = app.add_option("--connect", options.address, "Call an agent over TLS instead");
    auto* trusted = app.add_option("--ca", options.trustedFile, "That agent's certificate, its etc/agent.pem");
    auto* user = app.add_option("--user", options.user, "Who to log in as there");
    root->type_name("DIR");
    connect->type_name("HOST:PORT")->excludes(root)->needs(trusted, user);
    trusted->type_name("FILE")->needs(connect);
    user->type_name("NAME")->needs(connect);

    app.add_option("--target", options.target, "The operator to ask; without one, COMMAND is a system command")
        ->type_name("NAME");
    app.add_option("--host", options.host, "Have the request passed on to this agent, or to \"master\"")
        ->type_name("EID");
    app.add_flag("--progress", options.progress, "Show progress reports on standard error");
    app.add_option("COMMAND", options.command, "What to ask for")->type_name("")->required();
    app.add_option("KEY=VALUE", options.arguments, "Its arguments; the key a/b means the element b inside a")
        ->type_name("");
}

constexpr const char* NAME_RULE = "letters, digits, '_', '-' and '.'";

bool isName(const std::string& name)
{
    const auto fits = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; };
    return !name.empty() && std::all_of(name.begin(), name.end(), fits);
}

const std::string& checkedName(const std::string& name)
{
    if (!isName(name))
        fail("\"%s\" is no name: use %s", name, NAME_RULE);
    return name;
}

void addArgument(QKLMessageIterator at, const std::string& argument)
{
    const auto equals = argument.find('=');
    if (equals == std::string::npos)
        fail("\"%s\" is no argument: write KEY=VALUE", argument);

    std::vector<std::string> steps;
    boost::split(steps, argument.substr(0, equals), boost::is_any_of("/"));
    if (!std::all_of(steps.begin(), steps.end(), isName))
        fail("\"%s\" is no argument: its KEY is names of %s, joined by '/'", argument, NAME_RULE);
    for (std::size_t i = 0; i + 1 < steps.size(); ++i)
        at = at.childOrAppend(steps[i]);
    at.append(steps.back(), argument.substr(equals + 1));
}

QKLMessageHolder buildRequest(const Options& options)
{
    auto request = makeRequest({}, options.target);
    addFlags(*request, Flag::MultiPart);
    if (options.progress)
        request->setReportProgress(true);
    if (!options.host.empty())
        request->root().append(Tag::Dst).append(Tag::Host, options.host);

    const auto& name = checkedName(options.command);
    const auto command = options.isSystemCommand() ? addSystemCommand(*request, name)
                                                   : request->body().append(checkedName(options.target)).append(name);
    for (const auto& argument : options.arguments)
        addArgument(command, argument);
    return request;
}

/// Reads "host", "host:port" or "[::1]:port".
std::pair<std::string, int> splitAddress(std::string host)
{
    std::int64_t port = QKLSSLPipePrototype::DEFAULT_PORT;
    if (const auto colon = host.rfind(':'); colon != std::string::npos && !host.ends_with(']')) {
        port = parseNumber(host.substr(colon + 1)).value_or(0);
        host.resize(colon);
    }
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    if (host.empty() || port <= 0 || !std::in_range<std::uint16_t>(port))
        fail("--connect takes HOST:PORT, such as 127.0.0.1:%d", QKLSSLPipePrototype::DEFAULT_PORT);
    return {host, static_cast<int>(port)};
}

AgentClient connect(const Options& options)
{
    if (options.address.empty()) {
        if (!options.root.empty())
            setConfigAgentRoot(options.root);
        else if (!std::getenv("QKL_ROOT"))
            fail("say which agent to call, with --root or --connect; see 'qklcall --help'");
        return AgentClient::connectLocally();
    }

    const auto [host, port] = splitAddress(options.address);
    if (!readFile(options.trustedFile))
        fail("cannot read %s: %s", options.trustedFile, formatWin32Error(errno));
    // Asked for first, since an agent does not wait long for a login.
    const char* given = std::getenv("QKL_PASSWORD");
    const std::string password = given ? given : readPassword(options.user);
    if (password.empty())
        fail("no password was given for %s: put it in QKL_PASSWORD or on standard input", options.user);
    auto client = AgentClient::connectOverTls(host, port, options.trustedFile);
    client.login(options.user, password);
    return client;
}

void printProgress(const QKLRequestProgressData& progress)
{
    if (progress.percent != QKLRequestProgressData::NO_PERCENT)
        std::cerr << progress.percent << "% ";
    std::cerr << progress.info.toString() << '\n';
}

/// Not by `QKLMessage::text`, which would mask the credentials that a caller has asked for.
void printReply(const QKLMessage& reply)
{
    std::string packet;
    reply.serialize(packet, WireForm::Text);
    pugi::xml_document document;
    document.load_string(packet.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    document.document_element().child("data").print(std::cout, "  ");
    if (!std::cout.flush())
        fail("cannot print the reply: %s", formatWin32Error(errno));
}

ExitCode call(const Options& options)
{
    auto request = buildRequest(options);
    auto agent = connect(options);
    const auto reply = options.isSystemCommand() && options.command == "broadcast"
                           ? agent.broadcast(std::move(request))
                           : agent.ask(std::move(request), printProgress);
    printReply(*reply);

    const auto error = findError(*reply);
    if (error)
        std::cerr << "qklcall: error " << error->code << ": " << error->text << '\n';
    return error ? ErrorReply : Answered;
}

}  // namespace
}  // namespace QKL

int main(int argc, char** argv)
{
    QKL::Logger::setDefaultLevel(0);  // every failure is told in one line of our own
    try {
        CLI::App app("Sends one request to an agent and prints the reply.", "qklcall");
        QKL::Options options;
        QKL::describe(app, options);
        try {
            app.parse(argc, argv);
        } catch (const CLI::Success& help) {
            return app.exit(help);
        }
        return QKL::call(options);
    } catch (const CLI::ParseError& error) {
        std::cerr << "qklcall: " << error.what() << "; see 'qklcall --help'\n";
    } catch (const std::exception& error) {
        std::cerr << "qklcall: " << error.what() << '\n';
    }
    return QKL::CouldNotAsk;
}
