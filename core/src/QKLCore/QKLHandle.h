#pragma once

#include "QKLCore/QKLRefCounter.h"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace QKL {

/// The owner of one descriptor, which it closes.
class QKLHandle : private noncopyable {
public:
    static constexpr int INVALID = -1;

    explicit QKLHandle(int descriptor = INVALID) : m_descriptor(descriptor) {}
    virtual ~QKLHandle();

    virtual bool isValid() const { return m_descriptor != INVALID; }
    int getHandle() const { return m_descriptor; }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(m_descriptor, INVALID); }
    /// Sets or clears close-on-exec; 0 or -1. Every descriptor starts with it set.
    int closeOnFork(bool close);

private:
    int m_descriptor;
};

using QKLHandlePtr = boost::shared_ptr<QKLHandle>;

QKLHandlePtr makeHandle(int descriptor);

}  // namespace QKL
