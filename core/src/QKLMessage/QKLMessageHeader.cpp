// A message's header fields and addresses.
#include "QKLMessage/QKLMessage.h"

namespace QKL {

using namespace Detail;

void QKLMessage::setRootName(const char* name)
{
    m_header.hasRootName = name && *name;
}

std::string_view QKLMessage::id() const
{
    return m_tree.view(m_header.id.value_or(Slice()));
}

int QKLMessage::priority() const
{
    return static_cast<int>(m_header.get(Header::Priority).value_or(0));
}

std::optional<int> QKLMessage::version() const
{
    return m_header.get(Header::Version);
}

int QKLMessage::timeout() const
{
    return static_cast<int>(m_header.get(Header::Timeout).value_or(0));
}

std::optional<int> QKLMessage::timeoutLimit() const
{
    return m_header.get(Header::TimeoutLimit);
}

bool QKLMessage::wantsProgress() const
{
    return m_header.get(Header::Progress) == 1;
}

bool QKLMessage::wantsLogging() const
{
    return m_header.get(Header::Log) == 1;
}

std::string_view QKLMessage::rootValue(Tag id) const
{
    const NodeIndex node = QKLMessageIterator::firstWithID(m_tree, m_tree[ROOT].firstChild, id);
    return node != NO_NODE ? m_tree.value(node) : std::string_view();
}

std::string_view QKLMessage::origin() const
{
    return rootValue(Tag::Origin);
}

std::string_view QKLMessage::destination() const
{
    return rootValue(Tag::Target);
}

std::vector<std::string> QKLMessage::targets() const
{
    return root().values(Tag::Target);
}

bool QKLMessage::hasTarget(std::string_view name) const
{
    for (const QKLMessageIterator target : root().children(Tag::Target))
        if (target.value() == name)
            return true;
    return false;
}

int QKLMessage::getID(std::string& result) const
{
    return fill(m_header.id ? std::optional(id()) : std::nullopt, result);
}

int QKLMessage::getType(int& flags) const
{
    return fill(m_header.get(Header::Flags), flags);
}

int QKLMessage::getPriority(int& priority) const
{
    return fill(m_header.get(Header::Priority), priority);
}

int QKLMessage::getVersion(int& version) const
{
    return fill(m_header.get(Header::Version), version);
}

int QKLMessage::getTimestamp(std::int64_t& seconds) const
{
    return fill(m_header.get(Header::Time), seconds);
}

int QKLMessage::getTimeout(int& seconds) const
{
    return fill(m_header.get(Header::Timeout), seconds);
}

int QKLMessage::getTimeoutLimit(int& seconds) const
{
    return fill(m_header.get(Header::TimeoutLimit), seconds);
}

int QKLMessage::getReportProgress(bool& wanted) const
{
    return fill(m_header.get(Header::Progress), wanted);
}

int QKLMessage::getLogging(bool& wanted) const
{
    return fill(m_header.get(Header::Log), wanted);
}

int QKLMessage::getOrigin(std::string& origin) const
{
    return root().getString(origin, Tag::Origin);
}

int QKLMessage::getDestination(std::string& target) const
{
    return root().getString(target, Tag::Target);
}

int QKLMessage::getSessionID(QKLSessionID& session) const
{
    return fill(root().value(Tag::Session), session);
}

int QKLMessage::setID(std::string_view id, int)
{
    m_header.id = m_tree.storeID(id);
    return 0;
}

int QKLMessage::setType(int flags)
{
    m_header.set(Header::Flags, flags);
    return 0;
}

int QKLMessage::setPriority(int priority)
{
    m_header.set(Header::Priority, priority);
    return 0;
}

int QKLMessage::setVersion(int version)
{
    m_header.set(Header::Version, version);
    return 0;
}

int QKLMessage::setTimestamp(std::int64_t seconds)
{
    m_header.set(Header::Time, seconds);
    return 0;
}

int QKLMessage::setTimeout(int seconds)
{
    m_header.set(Header::Timeout, seconds);
    return 0;
}

int QKLMessage::setTimeoutLimit(int seconds)
{
    m_header.set(Header::TimeoutLimit, seconds);
    return 0;
}

int QKLMessage::setReportProgress(bool wanted)
{
    m_header.set(Header::Progress, wanted);
    return 0;
}

int QKLMessage::setLogging(bool wanted)
{
    m_header.set(Header::Log, wanted);
    return 0;
}

int QKLMessage::setOrigin(std::string_view origin)
{
    return root().setString(origin, Tag::Origin);
}

int QKLMessage::setDestination(std::string_view target)
{
    QKLMessageIterator kept = root().childOrAppend(Tag::Target);
    for (QKLMessageIterator other = kept; other.nextChild(Tag::Target) == 0;)
        m_tree.unlink(other.m_node);
    return kept.setString(target);
}

int QKLMessage::addSubscriptionName(std::string_view name)
{
    if (!hasTarget(name))
        root().append(Tag::Target, name);
    return 0;
}

int QKLMessage::setSessionID(const QKLSessionID& session)
{
    return root().setString(session.text(), Tag::Session);
}

}  // namespace QKL
