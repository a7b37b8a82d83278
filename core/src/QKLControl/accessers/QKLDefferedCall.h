#pragma once

#include "QKLCommon/QKLAssert.h"
#include "QKLConnection/QKLTimeoutHandler.h"

namespace QKL {

/// Calls a member function once, on the next pass of the loop that it is added to, and holds the object until then.
template <class T>
class QKLDefferedCall : public QKLTimeoutHandlerPrototype {
public:
    using Member = void (T::*)();

    QKLDefferedCall(Ref<T> object, Member member)
        : QKLTimeoutHandlerPrototype(0, 0, 0, true), m_object(std::move(object)), m_member(member)
    {
        QKL_ASSERT(member);
    }

    void timeoutEvent(std::int64_t, unsigned) override
    {
        if (const Ref<T> object = std::move(m_object))
            (*object.*m_member)();
    }

private:
    Ref<T> m_object;
    const Member m_member;
};

}  // namespace QKL
