#pragma once

#include "QKLMessage/QKLMessageHolder.h"

#include <algorithm>
#include <vector>

namespace QKL {

/// Messages in the order of their arrival. Unlike a deque, it costs no memory until it is used.
class QKLMessageFifo {
public:
    std::size_t size() const { return m_messages.size() - m_taken; }
    bool empty() const { return size() == 0; }
    const QKLMessage& front() const { return *m_messages[m_taken]; }
    /// What its messages take in memory.
    std::size_t footprint() const { return m_footprint; }

    void push(QKLMessageHolder message)
    {
        m_footprint += message->footprint();
        m_messages.push_back(std::move(message));
    }
    /// Null when it is empty.
    QKLMessageHolder pop()
    {
        if (empty())
            return QKLMessageHolder();
        QKLMessageHolder message = std::move(m_messages[m_taken++]);
        m_footprint -= std::min(m_footprint, message->footprint());
        if (m_taken >= size())
            m_messages.erase(m_messages.begin(), m_messages.begin() + std::exchange(m_taken, 0));
        return message;
    }
    void clear()
    {
        m_messages.clear();
        m_taken = 0;
        m_footprint = 0;
    }

private:
    std::vector<QKLMessageHolder> m_messages;
    std::size_t m_taken = 0;
    std::size_t m_footprint = 0;
};

}  // namespace QKL
