#pragma once

#include <mutex>
#include <utility>

namespace QKL {

/// A value that any thread may read or replace. Make a process-wide one with `new` and never delete it: detached
/// threads may still read it while the process exits.
template <class T>
class QKLSetting {
public:
    explicit QKLSetting(T value = T()) : m_value(std::move(value)) {}

    T get() const
    {
        const std::lock_guard lock(m_mutex);
        return m_value;
    }

    void set(T value)
    {
        const std::lock_guard lock(m_mutex);
        std::swap(m_value, value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

}  // namespace QKL
