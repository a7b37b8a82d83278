#include "QKLCommon/QKLProgramOptions.h"

#include <algorithm>

namespace QKL {

void QKLProgramOptions::addEntry(std::string_view name, std::string_view value)
{
    m_entries.push_back({std::string(name), std::string(value)});
}

std::optional<std::string> QKLProgramOptions::value(std::string_view name) const
{
    const auto entry = std::ranges::find(m_entries, name, &Entry::name);
    return entry == m_entries.end() ? std::nullopt : std::optional(entry->value);
}

std::vector<std::string> QKLProgramOptions::arguments() const
{
    std::vector<std::string> unnamed;
    for (const Entry& entry : m_entries) {
        if (entry.name.empty())
            unnamed.push_back(entry.value);
    }
    return unnamed;
}

}  // namespace QKL
