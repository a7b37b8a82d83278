#pragma once

#include "QKLMessage/QKLMessageHolder.h"

#include <algorithm>
#include <vector>

namespace QKL {

/// Messages in the order of their arrival. Unlike a deque, it costs no memory until it is used. One message, the
/// usual number, lies in it itself: a thread that takes it from another reads no further line.
class QKLMessageFifo {
public:
    std::size_t size() const { return (m_first ? 1 : 0) + m_messages.size() - m_taken; }
    bool empty() const { return size() == 0; }
    const QKLMessage& front() const { return m_first ? *m_first : *m_messages[m_taken]; }
    /// What its messages take in memory.
    std::size_t footprint() const { return m_footprint; }

    void push(QKLMessageHolder message)
    {
        m_footprint += message->footprint();
        if (empty())
            m_first = std::move(message);
        else
            m_messages.push_back(std::move(message));
    }
    /// Null when it is empty.
    QKLMessageHolder pop()
    {
        if (empty())
            return QKLMessageHolder();
        QKLMessageHolder message = m_first ? std::move(m_first) : std::move(m_messages[m_taken++]);
        m_footprint -= std::min(m_footprint, message->footprint());
        if (m_taken >= size())
            m_messages.erase(m_messages.begin(), m_messages.begin() + std::exchange(m_taken, 0));
        return message;
    }
    void clear()
    {
        m_first.reset();
        m_messages.clear();
        m_taken = 0;
        m_footprint = 0;
    }

private:
    QKLMessageHolder m_first;  ///< before those in `m_messages`
    std::vector<QKLMessageHolder> m_messages;
    std::size_t m_taken = 0;
    std::size_t m_footprint = 0;
};

}  // namespace QKL
