#pragma once

#include "QKLMessage/QKLMessage.h"

#include <utility>

namespace QKL {

/// The scoped owner of one message, or of none.
class QKLMessageHolder : private noncopyable {
public:
    explicit QKLMessageHolder(QKLMessage* message = nullptr) : m_message(message) {}
    QKLMessageHolder(QKLMessageHolder&& other) noexcept : m_message(other.release()) {}
    QKLMessageHolder& operator=(QKLMessageHolder&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~QKLMessageHolder() { reset(); }

    QKLMessage* get() const { return m_message; }
    QKLMessage* operator->() const { return m_message; }
    QKLMessage& operator*() const { return *m_message; }
    explicit operator bool() const { return m_message != nullptr; }

    /// Gives the message up to the caller.
    [[nodiscard]] QKLMessage* release() { return std::exchange(m_message, nullptr); }

    void reset(QKLMessage* other = nullptr)
    {
        if (m_message && m_message != other)
            m_message->release();
        m_message = other;
    }

private:
    QKLMessage* m_message;
};

}  // namespace QKL
