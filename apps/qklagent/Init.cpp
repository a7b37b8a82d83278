#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLEnvironment/QKLVocabulary.h"
#include "QKLMessage/QKLPackets.h"
#include "common/Terminal.h"
#include "qklagent/Commands.h"
#include "qklagent/Root.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

namespace QKL {
namespace {

namespace fs = std::filesystem;

constexpr const char* VOCABULARY = R"(<data>
  <parameter>
    <id>product</id>
    <value>QKLControl</value>
  </parameter>
  <!-- A parameter here limits who gets the events of the subscription that is its id: "path" leads to the EID
       inside an event, and each "operation" is a right that the subscriber needs on that environment. -->
  <category>
    <id>subscriptions</id>
  </category>
</data>
)";

/// The files that come with this program, laid out as in a root.
fs::path shipped(const char* set)
{
    const fs::path folder = fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib/qklcontrol" / set;
    if (!fs::is_directory(folder))
        fail("the installation is incomplete: %s is missing", folder.string());
    return folder;
}

/// Code is linked, so that it always matches the library, also after an upgrade. The rest is the root's to change.
void install(const fs::path& set)
{
    for (const auto& entry : fs::recursive_directory_iterator(set)) {
        const fs::path inside = entry.path().lexically_relative(set);
        const fs::path target = ConfigAgentRoot() / inside;
        if (entry.is_directory())
            fs::create_directory(target);
        else if (inside.extension() == ".dll" || *inside.begin() == "bin")
            fs::create_symlink(entry, target);
        else
            requireWritten(writePrivateFile(target, readFile(entry.path()).value()), target);
    }
}

void makeFolders()
{
    const auto root = QKLInstanceFolders::install();
    for (const char* name : {"etc/compat", "run", "plugins", "bin", "distribution", "log", "uploads", "clients"})
        requireWritten(mkDeepDir(root.leaf(name), PRIVATE_FOLDER_MODE, false), root.leaf(name));
    requireWritten(chmod(ConfigAgentRoot().c_str(), PRIVATE_FOLDER_MODE), root);
}

void writeIdentity(const QKLEID& eid)
{
    const auto etc = QKLInstanceFolders::etc();
    require(generateCertificate(eid.toString(), etc.leaf("agent.pem"), etc.leaf("agent.key")));
    fs::copy_file(etc.leaf("agent.pem").toString(), etc.leaf("trusted.pem").toString());
}

void writeConfiguration(const QKLEID& eid, const std::string& address, int port)
{
    QKLConfiguration identity;
    identity.setEID(eid);
    const auto configuration = copyOf(*identity.getMessage());
    auto listeners = configuration->body().append(DIRECTOR_ID).append(Tag::Configuration).append("listeners");

    auto local = listeners.append("listener");
    local.append(Tag::Protocol, QKLNamedPipePrototype::getClassName());
    local.append(Tag::Address, QKLNamedPipePrototype::AGENT_ADDRESS);

    auto network = listeners.append("listener");
    network.append(Tag::Protocol, QKLSSLPipePrototype::getClassName());
    network.append(Tag::Address, address);
    network.setInt(port, Tag::Port);

    requireWritten(configuration->replaceFile(getConfigurationFile()), getConfigurationFile());
}

void fillRoot(const QKLEID& eid, const std::string& address, int port, bool withSamples)
{
    makeFolders();
    install(shipped("base"));
    if (withSamples)
        install(shipped("samples"));
    const std::string vocabulary = QKLInstanceFolders::etc().leaf(QKLVocPrototype::AGENT_FILE);
    requireWritten(writePrivateFile(vocabulary, VOCABULARY), vocabulary);
    writeIdentity(eid);
    writeConfiguration(eid, address, port);  // last, since it is what makes the folder a root
}

}  // namespace

void initRoot(const std::string& address, int port, bool withSamples)
{
    const std::string root = ConfigAgentRoot();
    if (fentryExists(getConfigurationFile()))
        fail("%s is the root of an agent already", root);
    const OpenDir content(root, false);
    if (fentryExists(root) && (!content || content.begin() != content.end()))
        fail("%s is in use; a root needs a new or an empty folder", root);

    // Of two that start at once, only one gets past this.
    const std::string etc = QKLInstanceFolders::etc();
    umask(S_IRWXG | S_IRWXO);
    requireWritten(mkDeepDir(root, PRIVATE_FOLDER_MODE, false), root);
    requireWritten(mkdir(etc.c_str(), PRIVATE_FOLDER_MODE), etc);

    const auto eid = QKLEID::generate();
    try {
        fillRoot(eid, address, port, withSamples);
    } catch (...) {
        for (const auto& made : OpenDir(root, false))
            removeDirectory(QKLInstanceFolders::install().leaf(made.name), true);
        throw;
    }
    std::cout << eid.toString() << '\n';
}

}  // namespace QKL
