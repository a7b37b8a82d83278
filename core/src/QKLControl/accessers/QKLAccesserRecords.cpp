// What an accesser knows of the requests that are running: their copies, their timings, and the state report.
#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>
#include <set>

namespace QKL {

namespace {

/// The name that a request is timed under when its commands differ.
constexpr std::string_view MIXED_COMMANDS = "transactions";

/// The way by which a reply to `request` goes back, as `genReply` writes it into the reply's `dst`: the instance that
/// asked, and the hops of the request's `src` less the last when that is where the reply goes first.
struct WayBack {
    std::string index;
    std::vector<std::string> hops;

    bool operator==(const WayBack&) const = default;
};

WayBack replyWayOf(const QKLMessage& request)
{
    const auto src = request.root().child(Tag::Src);
    if (!src)
        return {};
    WayBack way{std::string(src->value(Tag::Index).value_or("")), src->values(Tag::Target)};
    if (!way.hops.empty() && way.hops.back() == request.origin())
        way.hops.pop_back();
    return way;
}

/// The clients of another agent all have its link as their origin here, and may use equal ids, so an answer to one
/// of them must not end the record of another's request. A request that is handed back still has its own way.
bool goesBackBy(const QKLMessage& answer, const QKLMessage& request)
{
    if (!request.root().contains(Tag::Src))
        return true;
    if (hasFlag(answer, Flag::Reposted))
        return replyWayOf(answer) == replyWayOf(request);
    const auto dst = answer.root().child(Tag::Dst);
    const WayBack answered =
        dst ? WayBack{std::string(dst->value(Tag::Index).value_or("")), dst->values(Tag::Target)} : WayBack{};
    return answered == replyWayOf(request);
}

template <class Records>
std::size_t countOn(const Records& records, const Ref<QKLTransportBase>& transport)
{
    return std::ranges::count(records, transport, &Records::value_type::transport);
}

}  // namespace

bool QKLAccesserPrototype::cmpMessage(const QKLMessage* message, std::string_view id, std::string_view source,
                                      bool anySource)
{
    return message->id() == id && (anySource || message->origin() == source);
}

void QKLAccesserPrototype::rememberMessage(QKLMessage* message, const Transport& transport)
{
    if (!isReported(*message))
        return;

    m_remembered.push_back({transport, copyOf(*message), timeGetTime()});
    QKL_LOG(Debug, "%s: Remembering message %s, for transport %d, msgQueueSize = %zu", getID(), message->id(),
            idOf(transport), countOn(m_remembered, transport));
}

void QKLAccesserPrototype::forgetMessage(const QKLMessage& answer, const Transport& transport)
{
    if (!m_remembered.empty())
        forgetMessage(answer, requesterOf(answer), transport);
}

void QKLAccesserPrototype::forgetMessage(const QKLMessage& answer, std::string_view source, const Transport& transport)
{
    forgetRecords(answer, source, transport);
}

std::size_t QKLAccesserPrototype::forgetRecords(const QKLMessage& answer, std::string_view source,
                                                const Transport& transport)
{
    const std::string_view id = answer.id();
    const auto first = std::ranges::find(m_remembered, transport, &rememberedMessage_t::transport);
    if (first == m_remembered.end())
        return 0;
    const auto isAsked = [&](const rememberedMessage_t& record) {
        return record.transport == transport && cmpMessage(record.message.get(), id, source, false);
    };
    // Only where several requests have that id and requester does the way back tell which one is answered.
    const bool isAmbiguous = std::count_if(first, m_remembered.end(), isAsked) > 1;
    // Those before the first of this transport stay where they are.
    std::size_t left = 0;
    const auto forgotten = std::remove_if(first, m_remembered.end(), [&](const rememberedMessage_t& record) {
        if (record.transport != transport)
            return false;
        const bool answered = isAsked(record) && (!isAmbiguous || goesBackBy(answer, *record.message));
        if (answered)
            forgetting(record, id, source);
        left += !answered;
        return answered;
    });
    m_remembered.erase(forgotten, m_remembered.end());
    QKL_LOG(Debug, "%s: Forgot message %s, for transport %d, msgQueueSize = %zu", getID(), id, idOf(transport), left);
    return left;
}

/// What forgetting a record logs and measures, kept out of `forgetMessage`'s test of each record so that the test stays
/// small enough to be inlined.
void QKLAccesserPrototype::forgetting(const rememberedMessage_t& record, std::string_view id, std::string_view source)
{
    QKL_LOG(Debug, "%s: Forgetting message %s from %s.", getID(), id, source);
    if (m_monitoring)
        measure(record);
}

std::vector<QKLMessageHolder> QKLAccesserPrototype::takeRemembered(const Transport& transport)
{
    std::vector<QKLMessageHolder> taken;
    const auto first = std::ranges::find(m_remembered, transport, &rememberedMessage_t::transport);
    if (first == m_remembered.end())
        return taken;  // as for an instance whose answer has just been forgotten
    const auto isOn = [&](const rememberedMessage_t& record) { return record.transport == transport; };
    for (auto record = first; record != m_remembered.end(); ++record) {
        if (isOn(*record))
            taken.push_back(std::move(record->message));
    }
    m_remembered.erase(std::remove_if(first, m_remembered.end(), isOn), m_remembered.end());
    return taken;
}

void QKLAccesserPrototype::disconnectMessages(const Transport& transport, RequestEvent reason)
{
    if (!transport)
        return;
    if (reason == RequestEvent::None)
        reason = transport->reasonOfLoss();

    const Ref<QKLAccesserPrototype> self(this);
    for (const QKLMessageHolder& request : takeRemembered(transport))
        m_operator->notify(request.get(), reason, getID());
}

bool QKLAccesserPrototype::findTransports(const std::string& id, const std::string& source,
                                          std::vector<Transport>& found, bool anySource)
{
    for (const rememberedMessage_t& record : m_remembered) {
        if (cmpMessage(record.message.get(), id, source, anySource) && std::ranges::count(found, record.transport) == 0)
            found.push_back(record.transport);
    }
    return !found.empty();
}

void QKLAccesserPrototype::enablePerformanceMonitoring(bool on)
{
    m_monitoring = on;
}

void QKLAccesserPrototype::clearPerformanceMonitoringData()
{
    m_timings.reset();
}

void QKLAccesserPrototype::measure(const rememberedMessage_t& record)
{
    const auto body = record.message->root().child(Tag::Data);
    const auto commands = body && m_factory ? body->child(m_factory->getID()) : std::nullopt;
    const auto first = commands ? commands->firstElement() : std::nullopt;
    if (!first)
        return;

    const std::size_t count = commands->children().count();
    const bool allAlike = commands->children(first->name()).count() == count;
    addPerformanceData(allAlike ? first->name() : MIXED_COMMANDS, static_cast<int>(count),
                       static_cast<int>(timeGetTime() - record.start));
}

void QKLAccesserPrototype::addPerformanceData(std::string_view name, int count, int milliseconds)
{
    if (!m_timings)
        m_timings = std::make_unique<decltype(m_timings)::element_type>();
    auto& timing =
        m_timings->try_emplace(std::string(name), perfData_t{0, milliseconds, milliseconds, 0}).first->second;
    timing.count += count;
    timing.total += milliseconds;

    // The time of several commands together says nothing about the extremes of one.
    if (count == 1) {
        timing.min = std::min(timing.min, milliseconds);
        timing.max = std::max(timing.max, milliseconds);
    }
}

int QKLAccesserPrototype::getState(QKLMessageIterator* at)
{
    QKLMessageIterator state = addState(*at);
    outputPerformanceData(state);
    return 0;
}

QKLMessageIterator QKLAccesserPrototype::addState(QKLMessageIterator& at) const
{
    std::set<const QKLTransportBase*> working;
    for (const rememberedMessage_t& record : m_remembered)
        working.insert(record.transport.get());

    QKLMessageIterator state = at.append("state");
    state.setString(getID(), "operator");
    state.setInt(std::ssize(m_queue), "queue_size");
    state.setInt(m_queueLimit, Tag::QueueLimit);
    state.setInt(std::ssize(working), "processing_transport_size");
    state.setInt(std::ssize(m_remembered), "processing_message_size");
    return state;
}

void QKLAccesserPrototype::outputPerformanceData(QKLMessageIterator& state) const
{
    if (!m_monitoring)
        return;

    QKLMessageIterator timings = state.append("timings");
    if (!m_timings)
        return;
    for (const auto& [name, measured] : *m_timings) {
        QKLMessageIterator timing = timings.append("timing");
        timing.setString(name, Tag::Operation);
        timing.setInt(measured.count, Tag::Count);
        timing.setInt(measured.total / std::max(measured.count, 1u), Tag::Average);
        timing.setInt(measured.min, Tag::Minimum);
        timing.setInt(measured.max, Tag::Maximum);
        timing.setInt(measured.total, Tag::Total);
    }
}

}  // namespace QKL
