#include "QKLCommon/QKLInstanceFolders.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLProgramOptions.h"
#include "QKLCommon/QKLSetting.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace QKL {
namespace {

std::string absolutePath(std::string_view folder)
{
    std::error_code error;
    const std::string path = std::filesystem::absolute(folder.empty() ? "." : folder, error);
    return error ? std::string(folder) : path;
}

QKLSetting<std::string>& agentRoot()
{
    static auto& root = *[] {
        const char* inherited = std::getenv("QKL_ROOT");
        return new QKLSetting(absolutePath(inherited ? inherited : ""));
    }();
    return root;
}

/// Client and session names come from peers. Sets errno for a name that could lead out of the clients' folder.
bool checkName(std::string_view name)
{
    if (isPlainName(name))
        return true;
    errno = EINVAL;
    return false;
}

pathSimple allClients()
{
    return QKLInstanceFolders::install().leaf("clients");
}

int provide(const pathSimple& path, bool create, std::string& folder)
{
    folder = path;
    return create ? mkDeepDir(folder, PRIVATE_FOLDER_MODE, false) : 0;
}

}  // namespace

pathSimple pathSimple::leaf(std::string_view name) const
{
    std::string path = m_path;
    if (!path.empty() && !path.ends_with('/'))
        path += '/';
    return pathSimple(path.append(name));
}

std::string ConfigAgentRoot()
{
    return agentRoot().get();
}

void setConfigAgentRoot(std::string_view folder)
{
    agentRoot().set(absolutePath(folder));
}

int QKLInstanceFolders::client::home(bool create, std::string& folder) const
{
    if (m_name.empty())
        return provide(allClients(), create, folder);
    return checkName(m_name) ? provide(allClients().leaf(m_name), create, folder) : -1;
}

int QKLInstanceFolders::client::uploads(bool create, std::string& folder) const
{
    return checkName(m_name) ? provide(allClients().leaf(m_name).leaf("uploads/"), create, folder) : -1;
}

int QKLInstanceFolders::client::streamSocket(std::string& address) const
{
    if (!checkName(m_name))
        return -1;
    address = R"(\\.\pipe\stream-)" + m_name;
    return 0;
}

int QKLInstanceFolders::client::remove() const
{
    if (!checkName(m_name))
        return -1;
    return removeDirectory(allClients().leaf(m_name), true) == 0 || errno == ENOENT ? 0 : -1;
}

QKLInstanceFolders::client QKLInstanceFolders::getClient(std::string_view name)
{
    return client(std::string(name));
}

pathSimple QKLInstanceFolders::install()
{
    return pathSimple(ConfigAgentRoot());
}

pathSimple QKLInstanceFolders::etc()
{
    return install().leaf("etc");
}

pathSimple QKLInstanceFolders::run()
{
    return install().leaf("run");
}

pathSimple QKLInstanceFolders::plugins()
{
    return install().leaf("plugins");
}

pathSimple QKLInstanceFolders::binary()
{
    return install().leaf("bin");
}

pathSimple QKLInstanceFolders::log()
{
    return install().leaf("log");
}

pathSimple QKLInstanceFolders::uploads()
{
    return install().leaf("uploads");
}

void QKLInstanceFolders::write(QKLProgramOptions& options)
{
    const std::pair<std::string_view, pathSimple> folders[] = {
        {"install", install()}, {"etc", etc()}, {"run", run()},        {"plugins", plugins()},
        {"binary", binary()},   {"log", log()}, {"uploads", uploads()}};
    for (const auto& [name, folder] : folders)
        options.addEntry(name, folder.toString());
}

std::string getConfigurationFile()
{
    return QKLInstanceFolders::etc().leaf("reveded.conf");
}

pathSimple getAgentCompatEtcPath()
{
    return QKLInstanceFolders::etc().leaf("compat");
}

}  // namespace QKL
