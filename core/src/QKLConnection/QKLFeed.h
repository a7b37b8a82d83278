// What keeps a loop from filling an output faster than its reader takes it. A feed is what puts messages into outputs:
// a pipe that delivers a packet, or a same-thread transport that delivers what was sent through it. While one
// delivers, it is the current feed, and work that is deferred on the way carries it along. An output with a full
// buffer holds the feed of what it is given, if the feed waits for such messages, until it has written most of what
// waits; a held feed delivers nothing more meanwhile. Events and final answers never wait: they end what they belong
// to, and the feed may serve another request by then.
#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLMessage/QKLMessage.h"

#include <cstdint>
#include <functional>

namespace QKL {

class QKLFeed final : public QKLRefCounter {
public:
    enum class Waits {
        /// With the unfinished answers of a request: for an instance that serves one request at a time.
        ForAnswers,
        /// With requests: for a way to a peer that others queue for.
        ForRequests,
    };

    /// `resume` runs, on the loop's thread, when the last hold has been let go of.
    QKLFeed(Waits waits, std::function<void()> resume) : m_waits(waits), m_resume(std::move(resume)) {}

    /// The feed that is delivering on this thread, if it may wait.
    static QKLFeed* current();

    /// Makes a feed, or none, current while it lives.
    class Scope : private ::QKL::noncopyable {
    public:
        explicit Scope(QKLFeed* feed);
        ~Scope();

    private:
        const Ref<QKLFeed> m_feed;
        QKLFeed* const m_before;
    };

    /// Whether an output that is full holds this feed when it is given `message`.
    bool waitsWith(const QKLMessage& message) const;
    /// Notes a message that the feed has delivered.
    void delivered(const QKLMessage& message);
    /// How many requests the feed has delivered the final answers of, when it waits with answers. What it gave
    /// before the last of them holds it no longer: by the time that reaches an output, it may serve another request.
    std::uint64_t answered() const { return m_answered; }
    bool isHeld() const { return m_holds != 0; }
    void hold() { ++m_holds; }
    void release();
    /// Its owner is gone: nothing is to resume.
    void orphan() { m_resume = nullptr; }

private:
    const Waits m_waits;
    std::function<void()> m_resume;
    int m_holds = 0;
    std::uint64_t m_answered = 0;
};

}  // namespace QKL
