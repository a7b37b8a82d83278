#pragma once

#include "QKLCommon/QKLAssert.h"
#include "QKLConnection/QKLTimeoutHandler.h"

namespace QKL {

/// Calls a member function once, on the next pass of the loop that it is added to, and holds the object until then.
template <class T>
class QKLDefferedCall : public QKLTimeoutHandlerPrototype {
public:
    using Member = void (T::*)();
    using Spare = Ref<QKLDefferedCall> T::*;

    /// With `spare`, the call puts itself there when it runs, so that the object can `renew` it for the next time
    /// rather than make another. Meanwhile only the loop holds it, and a loop that is cleared lets both go.
    QKLDefferedCall(Ref<T> object, Member member, Spare spare = nullptr)
        : QKLTimeoutHandlerPrototype(0, 0, 0, true), m_object(std::move(object)), m_member(member), m_spare(spare)
    {
        QKL_ASSERT(member);
    }

    /// Calls once more, on `object`; it has to be added to the loop again.
    void renew(Ref<T> object) { m_object = std::move(object); }

    void timeoutEvent(std::int64_t, unsigned) override
    {
        if (const Ref<T> object = std::move(m_object)) {
            if (m_spare)
                (*object).*m_spare = this;
            (*object.*m_member)();
        }
    }

private:
    Ref<T> m_object;
    const Member m_member;
    const Spare m_spare;
};

}  // namespace QKL
