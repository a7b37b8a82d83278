// Pipes between two threads of this process. They behave like a socket pair, but the messages themselves change
// hands: nothing is serialized, and the kernel is needed only to wake a side that sleeps.
#pragma once

#include "QKLConnection/QKLBell.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLMessageFifo.h"

#include <atomic>
#include <cerrno>
#include <memory>

namespace QKL {

/// One end of such a pair: a handle without a descriptor. The pair is closed when either end goes.
class QKLThreadEnd final : public QKLHandle {
public:
    struct Link;

    /// At most `towardsSecond` messages wait for the second end to take them; then the first waits.
    static void makePair(QKLHandlePtr& first, QKLHandlePtr& second, std::size_t towardsSecond);
    QKLThreadEnd(std::shared_ptr<Link> link, int side) : m_link(std::move(link)), m_side(side) {}
    ~QKLThreadEnd() override { close(); }

    bool isValid() const override { return true; }

    /// Each moves as many messages as it can. False when the pair is closed, which for `receive` leaves none behind.
    bool send(QKLMessageFifo& messages);
    bool receive(QKLMessageFifo& messages);
    void close();

    /// The events of `QKLWatch` that hold for this end.
    int readiness() const;
    /// What is on its way to the other end takes so much memory that this one may send no more for now.
    bool isCrowded() const;
    /// How many messages this end has handed over.
    std::uint64_t sent() const { return m_sent.load(std::memory_order_relaxed); }
    /// The other end has taken all that this one handed over, or the pair is closed.
    bool isTaken() const;
    /// `bell` rings whenever another of them that is wanted comes to hold, and when the pair closes; null undoes that.
    void setBell(const Ref<QKLBell>& bell);
    /// What the bell rings for. A thread that takes its work makes room that its sender seldom needs, and a ring for
    /// that would end the sender's wait for the answer.
    void want(int events);
    /// Waits for one of them; false when the deadline has come first.
    bool await(int events, QKLDeadline deadline) const;

private:
    template <class Change>
    bool update(int side, Change change);

    const std::shared_ptr<Link> m_link;
    const int m_side;
    std::atomic<std::uint64_t> m_sent = 0;
};

class QKLThreadChannel final : public QKLChannel {
public:
    /// `end` must be a `QKLThreadEnd`.
    explicit QKLThreadChannel(const QKLHandlePtr& end) : QKLChannel(end, end) {}

    QKLThreadEnd* threadEnd() const override { return static_cast<QKLThreadEnd*>(readHandle().get()); }

    // It carries no raw bytes.
    std::int64_t receive(char*, std::size_t) override { return failWith(ENOTSUP); }
    std::int64_t send(std::string_view) override { return failWith(ENOTSUP); }

    void hangUp() override { threadEnd()->close(); }
    int endOutput() override { return 0; }
    int await(bool reading, bool writing, QKLDeadline deadline) const override;
};

}  // namespace QKL
