#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

namespace QKL {

namespace noncopyable_ {
class noncopyable {
public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;

protected:
    noncopyable() = default;
    ~noncopyable() = default;
};
}  // namespace noncopyable_
using noncopyable_::noncopyable;

/// The base of every shared object. Derive from it virtually, so that an object has one count.
class QKLRefCounter : private noncopyable {
public:
    virtual ~QKLRefCounter() = default;

    friend void intrusive_ptr_add_ref(const QKLRefCounter* object) { ++object->m_references; }
    friend void intrusive_ptr_release(const QKLRefCounter* object)
    {
        if (--object->m_references == 0)
            delete object;
    }

private:
    mutable std::atomic<std::int32_t> m_references = 0;
};

template <class T>
using Ref = boost::intrusive_ptr<T>;

template <class T, class... Args>
Ref<T> makeRef(Args&&... arguments)
{
    return Ref<T>(new T(std::forward<Args>(arguments)...));
}

}  // namespace QKL
