#pragma once

#include <string>
#include <string_view>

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

}  // namespace QKL
