#pragma once

#include "QKLMessage/QKLMessageHolder.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <vector>

namespace QKL {

/// The messages that wait for an instance: the most urgent first, and equals in the order that they came.
/// It allocates nothing until it is used, and nothing for each message.
class QKLRequestQueue {
public:
    /// Names one entry, whatever else comes and goes.
    struct Place {
        int priority;
        std::uint64_t arrival;

        auto operator<=>(const Place&) const = default;
    };

    struct Entry {
        Place place;
        QKLMessageHolder message;
        bool waited = false;  ///< it could not be dispatched when it came
    };

    bool empty() const { return size() == 0; }
    std::size_t size() const { return m_entries.size() - m_front; }
    const Entry& front() const { return m_entries[m_front]; }
    const Entry& back() const { return m_entries.back(); }

    Place insert(QKLMessageHolder message);
    /// Null when that entry has left. The result holds until the queue changes.
    Entry* find(Place place);
    /// Takes out an entry that is there.
    Entry take(Place place);
    /// Shows each message that waits, the most urgent first.
    void forEach(const std::function<void(const QKLMessage&)>& visit) const
    {
        for (auto entry = m_entries.begin() + static_cast<std::ptrdiff_t>(m_front); entry != m_entries.end(); ++entry)
            visit(*entry->message);
    }
    /// Takes out the first message that fits; empty when none does.
    QKLMessageHolder takeFirst(const std::function<bool(const QKLMessage&)>& fits);

private:
    std::vector<Entry>::iterator lowerBound(Place place);

    std::vector<Entry> m_entries;
    std::size_t m_front = 0;  ///< the entries before this one have left
    std::uint64_t m_arrivals = 0;
};

}  // namespace QKL
