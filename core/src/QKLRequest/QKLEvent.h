#pragma once

#include "QKLRequest/QKLInfo.h"

#include <memory>
#include <string>

namespace QKL {

class QKLMessage;

/// What one kind of event adds to the common record.
class QKLEventData {
public:
    virtual ~QKLEventData() = default;

    /// Adds the subscriptions under which this kind of event is delivered. The base adds none.
    virtual void addSubscriptionName(QKLMessage& message) const;
    /// Fills the event's `data/event_data` element.
    virtual void write(QKLMessageIterator& at) const = 0;
};

/// In a message: `source`, `eid`, `category`, `name`, `info` and `data/event_data`.
struct QKLEvent {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLEvent& event) const;
    };

    static constexpr const char* eventTag = "event";
    /// The subscription that receives every event.
    static constexpr const char* subscriptionName = "event_subscription";

    std::string source;
    QKLEID eid;
    std::string category;
    std::string name;
    QKLInfo info;
    std::shared_ptr<const QKLEventData> data;
};

/// A single-instance operator has started, and so has lost whatever it knew before.
class QKLRestartEvent : public QKLEventData {
public:
    static constexpr const char* category = "restart";
    static constexpr const char* subscriptionName = "restart_subscription";

    QKLRestartEvent(const QKLEID& eid, std::string operatorID);

    void toInfo(QKLInfo& info) const;
    void write(QKLMessageIterator& at) const override;

private:
    QKLEID m_eid;
    std::string m_operatorID;
};

/// An agent has started.
class QKLStartupEvent : public QKLEventData {
public:
    static constexpr const char* category = "startup";
    static constexpr const char* subscriptionName = "startup_subscription";

    explicit QKLStartupEvent(const QKLEID& eid);

    void toInfo(QKLInfo& info) const;
    void write(QKLMessageIterator& at) const override;

private:
    QKLEID m_eid;
};

}  // namespace QKL
