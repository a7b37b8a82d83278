#include "QKLControl/operators/QKLOpFactory.h"

#include "QKLCommon/QKLLog.h"

namespace QKL {

QKLOpFactory::QKLOpFactory(const char* id, int queueLimit) : m_queueLimit(queueLimit), m_id(id), m_listed(true)
{
    QKL_LOG(Info, "Creating %s", id);
    getOperatorsList().push_back(this);
    QKL_LOG(Info, "Creating done %s", id);
}

QKLOpFactory::QKLOpFactory(const char* id) : m_queueLimit(DEFAULT_QUEUE_LIMIT), m_id(id), m_listed(false) {}

QKLOpFactory::~QKLOpFactory()
{
    // A factory that was never listed may die on an operator thread, which must keep off the list.
    if (m_listed)
        std::erase(getOperatorsList(), this);
}

std::vector<QKLOpFactory*>& QKLOpFactory::getOperatorsList()
{
    // Never destroyed: factories that static pointers hold leave it while the process exits.
    static auto* const factories = new std::vector<QKLOpFactory*>;
    return *factories;
}

}  // namespace QKL
