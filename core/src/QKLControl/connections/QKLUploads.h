// A client's uploads folder: the only place that its file transfers reach.
#pragma once

#include "QKLCore/QKLHandle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QKL {

/// 0, or -1, as always while the compatibility module has not named this agent. `folder` ends in "/".
int getClientUploads(const std::string& connectionID, std::string& folder, bool create);

/// Removes all but the files changed within the last hour, and the folders that this leaves empty, `folder` too.
/// It follows no links. 0, or -1 when a folder stays.
int removeStaleEntries(const std::string& folder);

/// A name inside an uploads folder.
class QKLUploadPath {
public:
    /// Nothing for a path that is empty or absolute, or has a ".." component.
    static std::optional<QKLUploadPath> make(std::string folder, std::string_view path);

    /// Opens a regular file that is reached through no link; null, with errno set, for anything else.
    QKLHandlePtr open(int flags) const;
    /// The size of a file or folder that is reached through no link and is none; nothing, with errno set, else.
    std::optional<std::int64_t> size() const;
    std::string toString() const { return m_folder + m_path; }

private:
    QKLUploadPath(std::string folder, std::string_view path) : m_folder(std::move(folder)), m_path(path) {}

    /// Opens whatever the path names, through folders that are no links.
    QKLHandlePtr reach(int flags) const;

    std::string m_folder;
    std::string m_path;
};

}  // namespace QKL
