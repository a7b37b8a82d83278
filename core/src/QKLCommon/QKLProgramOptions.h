#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

/// What the agent tells a program that it starts: named values, and the program's own arguments, which have no name.
class QKLProgramOptions {
public:
    /// The name of the agent's root folder.
    static constexpr std::string_view AGENT_ROOT = "ZHQ_AGENT_ROOT";

    struct Entry {
        std::string name;
        std::string value;
    };

    void addEntry(std::string_view name, std::string_view value);
    const std::vector<Entry>& entries() const { return m_entries; }

    /// The first value of that name.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> arguments() const;

private:
    std::vector<Entry> m_entries;
};

}  // namespace QKL
