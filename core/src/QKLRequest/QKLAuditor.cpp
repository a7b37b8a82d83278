#include "QKLRequest/QKLAuditor.h"

#include "QKLCommon/QKLLog.h"

#include <atomic>

namespace QKL {
namespace {

/// The system reuses its thread ids, and a new thread must not inherit the receivers of one that has ended.
std::uint64_t thisThread()
{
    static std::atomic<std::uint64_t> threadCount = 0;
    thread_local const std::uint64_t number = ++threadCount;
    return number;
}

}  // namespace

QKLAuditor& QKLAuditor::get()
{
    // Never destroyed: detached threads may use it while the process exits.
    static auto& auditor = *new QKLAuditor;
    return auditor;
}

void QKLAuditor::setSubscriber(const Ref<QKLReceiver<QKLEvent>>& receiver)
{
    const std::lock_guard lock(m_mutex);
    const Place place(thisThread(), m_nextTurn++);
    if (m_places.try_emplace(receiver.get(), place).second)
        m_receivers[place] = receiver;
}

void QKLAuditor::unsubscribe(const Ref<QKLReceiver<QKLEvent>>& receiver)
{
    const std::lock_guard lock(m_mutex);
    if (const auto entry = m_places.extract(receiver.get()))
        m_receivers.erase(entry.mapped());
}

bool QKLAuditor::raise(const QKLEvent& event)
{
    const auto receiver = receiverOfThisThread();
    if (!receiver) {
        QKL_LOG(Error, "[%s] Event '%s' is dropped: this thread has no operator to post it", QKL_FUNCTION, event.name);
        return false;
    }
    receiver->receive(event);
    return true;
}

Ref<QKLReceiver<QKLEvent>> QKLAuditor::receiverOfThisThread()
{
    const std::lock_guard lock(m_mutex);
    const auto oldest = m_receivers.lower_bound({thisThread(), 0});
    return oldest != m_receivers.end() && oldest->first.first == thisThread() ? oldest->second : nullptr;
}

}  // namespace QKL
