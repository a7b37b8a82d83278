#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLRequest/QKLEvent.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

namespace QKL {

template <class Item>
class QKLReceiver : public virtual QKLRefCounter {
public:
    virtual void receive(const Item& item) = 0;
    virtual void flush() {}
};

/// Hands each event to one receiver of the thread that raised it, so that it is posted exactly once.
class QKLAuditor {
public:
    static QKLAuditor& get();

    /// Registers a receiver for the calling thread; the one that has been there longest gets the events.
    void setSubscriber(const Ref<QKLReceiver<QKLEvent>>& receiver);
    /// Any thread. Does nothing for a receiver that is not registered.
    void unsubscribe(const Ref<QKLReceiver<QKLEvent>>& receiver);

    /// False, with a log record, when this thread has no receiver.
    bool raise(const QKLEvent& event);

private:
    /// A receiver's thread, and its turn within that thread.
    using Place = std::pair<std::uint64_t, std::uint64_t>;

    Ref<QKLReceiver<QKLEvent>> receiverOfThisThread();

    std::mutex m_mutex;
    std::map<Place, Ref<QKLReceiver<QKLEvent>>> m_receivers;
    std::unordered_map<const QKLReceiver<QKLEvent>*, Place> m_places;
    std::uint64_t m_nextTurn = 0;
};

}  // namespace QKL
