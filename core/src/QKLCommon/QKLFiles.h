// Files and folders. Unless it says otherwise, an operation answers 0, or -1 with errno set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

constexpr int PRIVATE_FOLDER_MODE = 0700;
constexpr int PRIVATE_FILE_MODE = 0600;

/// Whether `name` is one path component that cannot lead out of the folder in which it is looked for.
bool isPlainName(std::string_view name);
bool fentryExists(const std::string& path);
/// Makes the folder `path` and those above it; with `isFile`, only the folders that lead to it.
int mkDeepDir(const std::string& path, int mode, bool isFile);
int removeFile(const std::string& path);
/// Removes a file or a folder (with `recursive`, all in it too). Never follows a link.
int removeDirectory(const std::string& path, bool recursive);
/// Puts `from` in the place of `to` in one step, and returns once the file and the move are on the disk.
int MoveFileExAU(const std::string& from, const std::string& to);

std::optional<std::string> readFile(const std::string& path);
/// Creates or overwrites a file that only its owner can read.
int writePrivateFile(const std::string& path, std::string_view content);
/// Like `writePrivateFile`, but whenever the process dies, the file is wholly old or wholly new.
int replacePrivateFile(const std::string& path, std::string_view content);

struct TemporaryFile {
    /// A name not yet in use and not guessable: `prefix` and a random ending. Without a prefix it lies in the
    /// agent's uploads folder, which is emptied at every start.
    static int generateTmpName(std::string& name, std::string_view prefix = {});
};

/// The entries of a folder at one moment, in name order, without "." and "..". False when it cannot be read.
class OpenDir {
public:
    struct Entry {
        std::string name;
        bool isDir = false;
    };

    /// With `followLinks`, a link to a folder counts as a folder.
    OpenDir(const std::string& path, bool followLinks);

    explicit operator bool() const { return m_opened; }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    std::vector<Entry> m_entries;
    bool m_opened = false;
};

}  // namespace QKL
