#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QKL {

/// Bytes that leave at the front as they arrived at the back, in linear time. It holds no memory while empty.
class QKLByteQueue {
public:
    std::string_view bytes() const { return std::string_view(m_bytes).substr(m_start); }
    std::size_t size() const { return m_bytes.size() - m_start; }
    bool empty() const { return size() == 0; }

    /// Only to be appended to.
    std::string& tail() { return m_bytes; }

    void consume(std::size_t count)
    {
        m_start += count;
        if (m_start < size())
            return;
        std::string(bytes()).swap(m_bytes);
        m_start = 0;
    }
    void clear() { consume(size()); }

    void swap(QKLByteQueue& other) noexcept
    {
        m_bytes.swap(other.m_bytes);
        std::swap(m_start, other.m_start);
    }

private:
    std::string m_bytes;
    std::size_t m_start = 0;
};

/// Bytes that wait to leave, in pieces of about `PIECE_SIZE`. A piece goes once all of it has left, and what is added
/// joins the last piece, or starts one, without moving those before it. So what the queue holds stays near what it
/// counts, however slowly the bytes leave: the most it holds beyond that is one piece that has partly left, the room
/// that the last one has still free, and a quarter of each of the others.
class QKLOutputQueue {
public:
    /// What a piece grows to before the next one starts. One write seldom takes more.
    static constexpr std::size_t PIECE_SIZE = 256 << 10;

    /// The bytes that are to leave next, all of one piece.
    std::string_view front() const { return std::string_view(m_first).substr(m_start); }
    std::size_t size() const
    {
        return m_first.size() - m_start + m_middle + (m_rest.empty() ? 0 : m_rest.back().size());
    }
    bool empty() const { return size() == 0; }

    /// Only to be appended to.
    std::string& tail()
    {
        std::string& last = m_rest.empty() ? m_first : m_rest.back();
        if (last.size() < PIECE_SIZE)
            return last;
        // The string grew by doubling its room, which may have left it nearly as much again free.
        if (last.capacity() - last.size() > last.size() / 4)
            last.shrink_to_fit();
        if (!m_rest.empty())
            m_middle += last.size();
        return m_rest.emplace_back();
    }

    /// Lets go of `count` bytes of the front, which are at most all of it.
    void consume(std::size_t count)
    {
        m_start += count;
        if (m_start < m_first.size())
            return;
        m_start = 0;
        if (m_rest.empty()) {
            std::string().swap(m_first);
            return;
        }
        if (m_rest.size() > 1)
            m_middle -= m_rest.front().size();
        m_first = std::move(m_rest.front());
        m_rest.erase(m_rest.begin());
        if (m_rest.empty())
            std::vector<std::string>().swap(m_rest);
    }

    void clear()
    {
        std::string().swap(m_first);
        std::vector<std::string>().swap(m_rest);
        m_start = m_middle = 0;
    }

private:
    std::string m_first;              ///< what leaves first, the only piece while little waits
    std::vector<std::string> m_rest;  ///< the pieces behind it
    std::size_t m_start = 0;          ///< how much of the first piece has left
    std::size_t m_middle = 0;         ///< the bytes of the pieces behind the first but for the last
};

}  // namespace QKL
