#include "QKLRequest/QKLEvent.h"

#include "QKLMessage/QKLMessageIterator.h"

namespace QKL {

void QKLEventData::addSubscriptionName(QKLMessage&) const {}

int QKLEvent::Writer::operator()(QKLMessageIterator& at, const QKLEvent& event) const
{
    at.setString(event.source, "source");
    at.put(event.eid, Tag::EID);
    at.setString(event.category, Tag::Category);
    at.setString(event.name, Tag::Name);
    at.put(event.info, "info");
    if (event.data) {
        auto details = at.append(Tag::Data).append("event_data");
        event.data->write(details);
    }
    return 0;
}

QKLRestartEvent::QKLRestartEvent(const QKLEID& eid, std::string operatorID)
    : m_eid(eid), m_operatorID(std::move(operatorID))
{
}

void QKLRestartEvent::toInfo(QKLInfo& info) const
{
    info = QKLInfo("Operator %operator% has started on %env%");
    info.addParameter(QKLInfo(m_operatorID, "operator", QKLInfo::Kind::Value));
    info.addParameter(QKLEnvInfo(m_eid));
}

void QKLRestartEvent::write(QKLMessageIterator& at) const
{
    at.put(m_eid, Tag::EID);
    at.setString(m_operatorID, "operator");
}

QKLStartupEvent::QKLStartupEvent(const QKLEID& eid) : m_eid(eid) {}

void QKLStartupEvent::toInfo(QKLInfo& info) const
{
    info = QKLInfo("The agent of %env% has started");
    info.addParameter(QKLEnvInfo(m_eid));
}

void QKLStartupEvent::write(QKLMessageIterator& at) const
{
    at.put(m_eid, Tag::EID);
}

}  // namespace QKL
