#pragma once

#include "QKLCommon/QKLInstanceFolders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace QKL::Test {

/// A folder of the test's own, removed with all in it when the test ends.
class TemporaryFolder {
public:
    TemporaryFolder() : m_path(std::filesystem::temp_directory_path() / "qkl-XXXXXX")
    {
        if (!mkdtemp(m_path.data()))
            throw std::runtime_error("cannot make " + m_path);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    /// Writes a file, with the folders that lead to it, and returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::filesystem::path file = *this / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string m_path;
};

/// An empty agent root that is the root of this process.
class TestRoot : public TemporaryFolder {
public:
    TestRoot()
    {
        for (const char* folder : {"etc", "run", "plugins", "bin", "log", "uploads", "clients"})
            std::filesystem::create_directory(*this / folder);
        setConfigAgentRoot(path());
    }
};

}  // namespace QKL::Test
