#include "QKLControl/connections/QKLSubscriptionFilters.h"

#include "QKLCommon/QKLSetting.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLRequest/QKLEvent.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>

namespace QKL {
namespace {

using Filter = QKLSubscriptionFilters::SubscriptionFilter;

constexpr const char* EVENT_EID = "data/event_data/eid";

bool allows(const Filter& filter, const QKLEID& environment)
{
    return QKLAccessChecker::getClientContext().accessCheck(environment, filter.rights) == 0;
}

/// A copy with the events that one of the filters allows. Null when there are none, or one is about nothing.
QKLMessageHolder visibleEvents(const QKLMessage& message, const std::vector<const Filter*>& filters)
{
    const auto events = message.root().child(Tag::Data);
    if (!events)
        return QKLMessageHolder();

    std::vector<QKLMessageIterator> visible;
    for (const auto event : events->children()) {
        bool allowed = false;
        for (const Filter* filter : filters) {
            const auto environment = event.get<QKLEID>(filter->path);
            if (!environment) {
                QKL_LOG(Debug, "[%s] Subscription without eid in packet %s", QKL_FUNCTION, message.text());
                return QKLMessageHolder();
            }
            allowed = allowed || allows(*filter, *environment);
        }
        if (allowed)
            visible.push_back(event);
    }
    if (visible.empty())
        return QKLMessageHolder();

    auto copy = copyOf(message);
    copy->root().removeChild(Tag::Data);
    auto body = copy->body();
    for (const auto& event : visible)
        body.appendCopy(event);
    return copy;
}

}  // namespace

QKLSubscriptionFilters::QKLSubscriptionFilters(Ref<QKLVocMap> vocabulary)
    : m_vocabulary(std::move(vocabulary)),
      m_filters{{"env_status_subscription", {EVENT_EID, {Right::ViewEnvironment}}},
                {"env_config_subscription", {EVENT_EID, {Right::ViewEnvironment}}},
                {"alerts_subscription", {EVENT_EID, {Right::ViewAlerts}}}}
{
    const auto entry = m_vocabulary ? m_vocabulary->readCategory("subscriptions") : nullptr;
    if (!entry)
        return;
    for (int found = entry->firstParameter(); found == 0; found = entry->nextParameter())
        readFilter(*entry);
}

void QKLSubscriptionFilters::readFilter(const QKLVocIterator& parameter)
{
    std::string name;
    if (parameter.getID(name) != 0)
        return;
    m_filters.erase(name);

    Filter filter;
    if (parameter.getString(filter.path, Tag::Path) != 0)
        return;
    for (const auto item : parameter.children(Tag::Operation)) {
        const auto right = item.intValue();
        if (!right)
            return;
        filter.rights.push_back(static_cast<Right>(*right));
    }
    m_filters.emplace(name, std::move(filter));
}

std::shared_ptr<const QKLSubscriptionFilters> QKLSubscriptionFilters::load()
{
    static auto& shared = *new QKLSetting<std::shared_ptr<const QKLSubscriptionFilters>>;
    const auto vocabulary = vocCacheLocal()->getVocabulary();
    auto filters = shared.get();
    if (!filters || filters->m_vocabulary != vocabulary) {
        filters = std::make_shared<const QKLSubscriptionFilters>(vocabulary);
        shared.set(filters);
    }
    return filters;
}

QKLSubscriptionFilters::View QKLSubscriptionFilters::viewOf(const QKLMessage& message, const QKLToken& client,
                                                            std::string_view clientID) const
{
    bool isConfiguration = false;
    bool isLog = false;
    bool isOwn = false;
    std::vector<const Filter*> filters;
    for (const auto target : message.root().children(Tag::Target)) {
        const std::string_view name = target.value().value_or("");
        isConfiguration = isConfiguration || name == QKLConfiguration::subscriptionName;
        isLog = isLog || name == LOG_SUBSCRIPTION || name == COMPAT_LOG_SUBSCRIPTION;
        isOwn = isOwn || name == clientID;
        if (const auto entry = m_filters.find(name); entry != m_filters.end())
            filters.push_back(&entry->second);
    }
    // A requester's own report may be addressed to the log as well.
    const bool isLogCopy = isLog && !isOwn;
    if (!isConfiguration && !isLogCopy && filters.empty())
        return {true, QKLMessageHolder()};

    // The configuration is all or nothing, and no vocabulary gives it away.
    const QKLTokenHolder asClient(client);
    if (isConfiguration && !hasRight(Right::Inspect))
        return {false, QKLMessageHolder()};
    // The log tells of every client's requests. Rights may have been taken away since the subscription, or it may
    // have been made under another token; a peer that may present any token speaks for users checked there.
    if (isLogCopy && !hasRight(Right::Inspect) && !hasRight(Right::Impersonate))
        return {false, QKLMessageHolder()};

    const QKLEID agent = QKLConfiguration::getLocalEID();
    if (filters.empty() || std::any_of(filters.begin(), filters.end(), [&](auto* f) { return allows(*f, agent); }))
        return {true, QKLMessageHolder()};
    return {false, visibleEvents(message, filters)};
}

bool QKLSubscriptionFilters::screensMessagesTo(std::string_view clientID) const
{
    // The log, or a name that has no filter, is the client's own when it is addressed to the client alone.
    return clientID == QKLConfiguration::subscriptionName || m_filters.contains(clientID);
}

bool QKLSubscriptionFilters::showsAll(std::string_view name, const QKLToken& client) const
{
    const QKLTokenHolder asClient(client);
    const QKLEID agent = QKLConfiguration::getLocalEID();
    return std::ranges::all_of(m_filters, [&](const auto& entry) {
        const bool applies = name == entry.first || name == QKLEvent::subscriptionName;  // which gets every event
        return !applies || allows(entry.second, agent);
    });
}

}  // namespace QKL
