#include "QKLControl/connections/QKLUploads.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/accessers/QKLAccesserCompat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace QKL {
namespace {

constexpr std::time_t STALE_SECONDS = 3600;
constexpr mode_t UPLOAD_MODE = 0644;

/// A slash at the end of a name would make the system follow a link there.
std::string withoutSlash(const std::string& folder)
{
    return folder.substr(0, folder.find_last_not_of('/') + 1);
}

int removeIfStale(const std::string& path)
{
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0)
        return -1;
    const bool fresh = S_ISREG(entry.st_mode) && std::time(nullptr) - entry.st_mtime < STALE_SECONDS;
    return fresh ? 0 : std::remove(path.c_str());
}

/// Clients may separate with either slash.
bool climbs(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path.starts_with('/') || ("/" + path + "/").find("/../") != std::string::npos;
}

/// It never waits, as opening a FIFO would.
QKLHandlePtr openEntry(int folder, const std::string& name, int flags)
{
    const int entry = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, UPLOAD_MODE);
    return entry < 0 ? nullptr : makeHandle(entry);
}

}  // namespace

int getClientUploads(const std::string& connectionID, std::string& folder, bool create)
{
    if (QKLAccesserCompatPrototype::m_QKAclientID.get().empty())
        return -1;
    return QKLInstanceFolders::getClient(connectionID).uploads(create, folder);
}

int removeStaleEntries(const std::string& folder)
{
    const std::string path = withoutSlash(folder);
    if (removeIfStale(path) == 0)
        return 0;
    if (errno != EEXIST && errno != ENOTEMPTY)
        return -1;
    for (const auto& entry : OpenDir(path, false))
        removeStaleEntries(path + "/" + entry.name);
    return removeIfStale(path);
}

std::optional<QKLUploadPath> QKLUploadPath::make(std::string folder, std::string_view path)
{
    if (path.empty() || path.find('\0') != std::string_view::npos || climbs(std::string(path)))
        return std::nullopt;
    return QKLUploadPath(std::move(folder), path);
}

QKLHandlePtr QKLUploadPath::reach(int flags) const
{
    QKLHandlePtr folder = openEntry(AT_FDCWD, withoutSlash(m_folder), O_DIRECTORY);
    std::size_t start = 0;
    for (std::size_t slash = 0; folder && (slash = m_path.find('/', start)) != std::string::npos; start = slash + 1) {
        if (slash > start)
            folder = openEntry(folder->getHandle(), m_path.substr(start, slash - start), O_DIRECTORY);
    }
    return folder ? openEntry(folder->getHandle(), m_path.substr(start), flags) : nullptr;
}

QKLHandlePtr QKLUploadPath::open(int flags) const
{
    const QKLHandlePtr file = reach(flags);
    struct stat status {};
    if (!file || fstat(file->getHandle(), &status) != 0)
        return nullptr;
    if (S_ISREG(status.st_mode))
        return file;
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return nullptr;
}

std::optional<std::int64_t> QKLUploadPath::size() const
{
    const QKLHandlePtr entry = reach(O_PATH);
    struct stat status {};
    if (!entry || fstat(entry->getHandle(), &status) != 0)
        return std::nullopt;
    if (!S_ISLNK(status.st_mode))
        return status.st_size;
    errno = EINVAL;
    return std::nullopt;
}

}  // namespace QKL
