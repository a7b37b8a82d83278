#include "qklagent/Root.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLMessage/QKLPackets.h"
#include "common/AgentClient.h"
#include "common/Terminal.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace QKL {
namespace {

/// Null when `LOCK_NB` was given and somebody else has the lock.
QKLHandlePtr lockFolder(const std::string& folder, int operation)
{
    auto handle = makeHandle(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle && handle->isValid() && flock(handle->getHandle(), operation) == 0)
        return handle;
    if (errno == EWOULDBLOCK)
        return nullptr;
    fail("cannot open %s: %s", folder, formatWin32Error(errno));
}

QKLMessageHolder requireAnswer(QKLMessageHolder reply)
{
    if (const auto error = findError(*reply))
        fail("the agent in %s did not change its configuration: %s", ConfigAgentRoot(), error->text);
    return reply;
}

void reconfigureRunningAgent(const std::function<void(QKLConfiguration&)>& change)
{
    auto agent = AgentClient::connectLocally();
    auto query = makeRequest({}, {});
    addSystemCommand(*query, "get_configuration");
    QKLConfiguration configuration(*requireAnswer(agent.ask(std::move(query))));
    change(configuration);

    auto update = makeRequest({}, {});
    update->body().appendChildren(*configuration.getMessage()->root().child(Tag::Data));
    requireAnswer(agent.ask(std::move(update)));
}

}  // namespace

Root::Root(const std::string& folder)
{
    setConfigAgentRoot(folder);
    m_folder = ConfigAgentRoot();
    requireRoot();

    m_turn = lockFolder(QKLInstanceFolders::etc(), LOCK_EX);
    mkDeepDir(QKLInstanceFolders::run(), PRIVATE_FOLDER_MODE, false);
    m_agentLock = lockFolder(QKLInstanceFolders::run(), LOCK_EX | LOCK_NB);

    const std::string file = getConfigurationFile();
    if (m_configuration.readFromFile(file) != 0)
        fail("cannot read %s: %s", file, errno == EINVAL ? getErrorMessage() : formatWin32Error(errno));
    if (m_configuration.getEID(m_eid) != 0)
        fail("%s has no valid data/system/configuration/eid", file);
}

void Root::enter() const
{
    setConfigAgentRoot(m_folder);
}

std::vector<QKLConnectivityInfo> Root::listeners() const
{
    const auto section = configurationSection(m_configuration.getMessage(), DIRECTOR_ID);
    const auto list = section ? section->child("listeners") : std::nullopt;
    if (!list)
        return {};

    std::vector<QKLConnectivityInfo> listeners;
    for (const auto entry : list->children("listener")) {
        listeners.emplace_back(std::string(entry.value(Tag::Protocol).value_or("")),
                               std::string(entry.value(Tag::Address).value_or("")),
                               entry.intValue(Tag::Port).value_or(0));
    }
    return listeners;
}

void Root::reconfigure(const std::function<void(QKLConfiguration&)>& change) const
{
    enter();
    if (isRunning())
        return reconfigureRunningAgent(change);

    QKLConfiguration changed(*m_configuration.getMessage());
    change(changed);
    requireWritten(changed.getMessage()->replaceFile(getConfigurationFile()), getConfigurationFile());
}

void require(int result)
{
    if (result != 0)
        fail("%s", getErrorMessage());
}

void requireWritten(int result, const std::string& path)
{
    if (result != 0)
        fail("cannot write %s: %s", path, formatWin32Error(errno));
}

}  // namespace QKL
