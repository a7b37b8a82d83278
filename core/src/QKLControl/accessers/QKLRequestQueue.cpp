#include "QKLControl/accessers/QKLRequestQueue.h"

#include "QKLMessage/QKLPackets.h"

#include <algorithm>

namespace QKL {

std::vector<QKLRequestQueue::Entry>::iterator QKLRequestQueue::lowerBound(Place place)
{
    return std::partition_point(m_entries.begin() + m_front, m_entries.end(),
                                [place](const Entry& entry) { return entry.place < place; });
}

QKLRequestQueue::Place QKLRequestQueue::insert(QKLMessageHolder message)
{
    const Place place{message->priority(), ++m_arrivals};
    // One that is no more urgent than the last comes last, as nearly every one does: that needs no search.
    if (empty() || back().place < place)
        m_entries.push_back({place, std::move(message)});
    else
        m_entries.insert(lowerBound(place), {place, std::move(message)});
    return place;
}

QKLRequestQueue::Entry* QKLRequestQueue::find(Place place)
{
    if (empty() || m_entries.back().place < place)
        return nullptr;
    if (m_entries.back().place == place)
        return &m_entries.back();  // the one that came last, and is asked for at once
    const auto entry = lowerBound(place);
    return entry->place == place ? &*entry : nullptr;
}

QKLRequestQueue::Entry QKLRequestQueue::take(Place place)
{
    const auto first = m_entries.begin() + m_front;
    const auto entry = first->place == place ? first : lowerBound(place);
    Entry taken = std::move(*entry);
    for (const Shown* shown = m_shown; shown; shown = shown->outer) {
        if (shown->message == taken.message.get()) {
            shown->kept = std::move(taken.message);
            taken.message = copyOf(*shown->kept);
            break;
        }
    }
    if (entry == first)
        ++m_front;
    else
        m_entries.erase(entry);

    // Closing the gap only when it has outgrown the rest keeps the cost of each entry constant.
    if (m_front >= size())
        m_entries.erase(m_entries.begin(), m_entries.begin() + std::exchange(m_front, 0));
    return taken;
}

QKLMessageHolder QKLRequestQueue::takeFirst(const std::function<bool(const QKLMessage&)>& fits)
{
    const auto found = std::find_if(m_entries.begin() + m_front, m_entries.end(),
                                    [&](const Entry& entry) { return fits(*entry.message); });
    return found == m_entries.end() ? QKLMessageHolder() : take(found->place).message;
}

}  // namespace QKL
