#include "QKLConnection/QKLPipeProxy.h"

#include "QKLConnection/QKLPipeDriver.h"

#include <cerrno>

namespace QKL {

QKLPipeProxyPrototype::~QKLPipeProxyPrototype()
{
    stop();
}

int QKLPipeProxyPrototype::start(const Ref<QKLEventLoopPipePrototype>& first,
                                 const Ref<QKLEventLoopPipePrototype>& second)
{
    if (m_first)
        return failWith(EBUSY);
    if (QKLPipeDriver::startRelay(*first->m_driver, *second->m_driver) != 0)
        return -1;
    m_first = first;
    m_second = second;
    return 0;
}

void QKLPipeProxyPrototype::stop()
{
    const auto first = std::exchange(m_first, nullptr);
    const auto second = std::exchange(m_second, nullptr);
    if (first)
        QKLPipeDriver::stopRelay(*first->m_driver, *second->m_driver);
}

}  // namespace QKL
