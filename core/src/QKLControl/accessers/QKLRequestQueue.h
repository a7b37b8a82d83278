#pragma once

#include "QKLMessage/QKLMessageHolder.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <utility>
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

    /// Shows `visit` the message of an entry that is there, and lets it call back into the queue. Should the entry
    /// leave meanwhile, it takes a copy along, and the message shown stays as it is until `visit` returns.
    template <class Visit>
    void show(const Entry& entry, Visit visit)
    {
        const Shown shown(*this, entry.message.get());
        visit(*shown.message);
    }

private:
    /// What `show` shows, on its stack.
    struct Shown : private noncopyable {
        Shown(QKLRequestQueue& queue, QKLMessage* message)
            : queue(queue), message(message), outer(std::exchange(queue.m_shown, this))
        {
        }
        ~Shown() { queue.m_shown = outer; }

        QKLRequestQueue& queue;
        QKLMessage* const message;
        Shown* const outer;
        mutable QKLMessageHolder kept;  ///< once its entry has left
    };

    std::vector<Entry>::iterator lowerBound(Place place);

    Shown* m_shown = nullptr;  ///< the innermost
    std::vector<Entry> m_entries;
    std::size_t m_front = 0;  ///< the entries before this one have left
    std::uint64_t m_arrivals = 0;
};

}  // namespace QKL
