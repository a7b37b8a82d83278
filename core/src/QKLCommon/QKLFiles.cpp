#include "QKLCommon/QKLFiles.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLStrings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

namespace QKL {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t READ_BLOCK_SIZE = 16 * 1024;
constexpr std::size_t TEMPORARY_NAME_BYTES = 12;

/// Closes without disturbing the errno of the failure that is being reported.
struct OpenFile {
    OpenFile(const std::string& path, int flags) : descriptor(open(path.c_str(), flags | O_CLOEXEC, PRIVATE_FILE_MODE))
    {
    }
    OpenFile(const OpenFile&) = delete;
    ~OpenFile()
    {
        const int error = errno;
        if (descriptor >= 0)
            close(descriptor);
        errno = error;
    }

    const int descriptor;
};

int fail(int error)
{
    errno = error;
    return -1;
}

std::string folderOf(const std::string& path)
{
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

int flushToDisk(const std::string& path)
{
    const OpenFile file(path, O_RDONLY);
    return file.descriptor < 0 ? -1 : fsync(file.descriptor);
}

/// Removes the temporary files of writers that died before they had replaced `path`.
void removeLeftovers(const std::string& path)
{
    const std::string name = fs::path(path).filename();
    for (const auto& entry : OpenDir(folderOf(path), false)) {
        if (entry.name.starts_with(name) && entry.name.size() == name.size() + 2 * TEMPORARY_NAME_BYTES &&
            entry.name.find_first_not_of("0123456789abcdef", name.size()) == std::string::npos)
            removeFile(path + entry.name.substr(name.size()));
    }
}

}  // namespace

bool isPlainName(std::string_view name)
{
    using namespace std::string_view_literals;
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\\0"sv) == std::string_view::npos;
}

bool fentryExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

int mkDeepDir(const std::string& path, int mode, bool isFile)
{
    fs::path folder;
    for (const auto& component : fs::path(isFile ? folderOf(path) : path)) {
        folder /= component;
        if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    std::error_code error;
    return fs::is_directory(folder, error) ? 0 : fail(ENOTDIR);
}

int removeFile(const std::string& path)
{
    return unlink(path.c_str());
}

int removeDirectory(const std::string& path, bool recursive)
{
    // A slash after the name of a link would make the system follow it.
    const std::string entry = path.substr(0, path.find_last_not_of('/') + 1);
    std::error_code error;
    const bool existed = recursive ? fs::remove_all(entry, error) != 0 : fs::remove(entry, error);
    if (error)
        return fail(error.value());
    return existed ? 0 : fail(ENOENT);
}

int MoveFileExAU(const std::string& from, const std::string& to)
{
    if (flushToDisk(from) != 0 || rename(from.c_str(), to.c_str()) != 0)
        return -1;
    return flushToDisk(folderOf(to));
}

std::optional<std::string> readFile(const std::string& path)
{
    const OpenFile file(path, O_RDONLY);
    if (file.descriptor < 0)
        return std::nullopt;

    std::string content;
    std::array<char, READ_BLOCK_SIZE> block;
    while (const auto size = TEMP_FAILURE_RETRY(read(file.descriptor, block.data(), block.size()))) {
        if (size < 0)
            return std::nullopt;
        content.append(block.data(), size);
    }
    return content;
}

int writePrivateFile(const std::string& path, std::string_view content)
{
    const OpenFile file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (file.descriptor < 0 || fchmod(file.descriptor, PRIVATE_FILE_MODE) != 0)
        return -1;

    while (!content.empty()) {
        const auto size = TEMP_FAILURE_RETRY(write(file.descriptor, content.data(), content.size()));
        if (size < 0)
            return -1;
        content.remove_prefix(size);
    }
    return 0;
}

int replacePrivateFile(const std::string& path, std::string_view content)
{
    removeLeftovers(path);
    std::string temporary;
    if (TemporaryFile::generateTmpName(temporary, path) != 0)
        return -1;
    if (writePrivateFile(temporary, content) == 0 && MoveFileExAU(temporary, path) == 0)
        return 0;

    const int error = errno;
    removeFile(temporary);
    return fail(error);
}

int TemporaryFile::generateTmpName(std::string& name, std::string_view prefix)
{
    name = prefix.empty() ? QKLInstanceFolders::uploads().leaf("tmp").toString() : std::string(prefix);
    name += toHex(randomBytes(TEMPORARY_NAME_BYTES));
    return access(folderOf(name).c_str(), W_OK);
}

OpenDir::OpenDir(const std::string& path, bool followLinks)
{
    std::error_code error;
    for (fs::directory_iterator at(path, error); !error && at != fs::directory_iterator(); at.increment(error)) {
        std::error_code vanished;
        const auto status = followLinks ? at->status(vanished) : at->symlink_status(vanished);
        m_entries.push_back({at->path().filename(), fs::is_directory(status)});
    }
    std::ranges::sort(m_entries, {}, &Entry::name);
    m_opened = !error;
    if (error)
        errno = error.value();
}

}  // namespace QKL
