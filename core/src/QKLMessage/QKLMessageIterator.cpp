// Cursors: finding elements and reading them.
#include "QKLMessage/QKLMessageIterator.h"

#include "QKLCommon/QKLStrings.h"
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLMessage.h"

#include <utility>

namespace QKL {

using namespace Detail;

namespace {

std::optional<NodeIndex> unlessNone(NodeIndex node)
{
    return node != NO_NODE ? std::optional(node) : std::nullopt;
}

}  // namespace

std::atomic<int> QKLBinaryIterator::Policy = 0;

QKLKey::QKLKey(std::string_view name)
    : m_id(QKLDefaultMap::tagNamed(name)), m_isName(m_id == Tag::Current), m_name(name)
{
}

/// For a step that is no id.
bool QKLMessageIterator::matches(NodeIndex node, const QKLKey& step) const
{
    const Symbol key = tree()[node].key;
    return step.isCurrent() || (key & SPELLED && tree().spelling(key) == step.m_name);
}

NodeIndex QKLMessageIterator::firstMatch(NodeIndex from, const QKLKey& step) const
{
    if (step.m_id != Tag::Current)
        return firstWithID(tree(), from, step.m_id);
    while (from != NO_NODE && !matches(from, step))
        from = tree()[from].next;
    return from;
}

/// Walks all of a path but its last step, which it leaves in `key`.
std::optional<NodeIndex> QKLMessageIterator::followPath(QKLKey& key, Missing missing) const
{
    std::string_view path = key.m_name;
    if (!key.m_isName || path.find('/') == std::string_view::npos)
        return m_node;

    NodeIndex node = path.front() == '/' ? ROOT : m_node;
    for (key = {}; !path.empty();) {
        const std::string_view step = path.substr(0, path.find('/'));
        path.remove_prefix(std::min(step.size() + 1, path.size()));
        if (step.empty())
            continue;
        if (!key.isCurrent()) {
            const NodeIndex found = firstMatch(tree()[node].firstChild, key);
            if (found == NO_NODE && missing == Missing::Fail)
                return std::nullopt;
            node = found != NO_NODE ? found : appendTo(node, key);
        }
        key = step;
    }
    return node;
}

NodeIndex QKLMessageIterator::findChild(const QKLKey& key) const
{
    if (key.m_id != Tag::Current)
        return firstWithID(tree(), tree()[m_node].firstChild, key.m_id);
    QKLKey step = key;
    const auto parent = followPath(step, Missing::Fail);
    return parent && !step.isCurrent() ? firstMatch(tree()[*parent].firstChild, step) : NO_NODE;
}

std::optional<NodeIndex> QKLMessageIterator::find(const QKLKey& key) const
{
    if (key.m_id != Tag::Current)
        return unlessNone(firstWithID(tree(), tree()[m_node].firstChild, key.m_id));
    if (key.isCurrent())
        return m_node;
    if (key.m_name == "/")
        return ROOT;
    return unlessNone(findChild(key));
}

std::unique_ptr<QKLMessageIterator> QKLMessageIterator::clone(int) const
{
    return std::make_unique<QKLMessageIterator>(*this);
}

Tag QKLMessageIterator::tag() const
{
    const Symbol key = tree()[m_node].key;
    return key & SPELLED ? Tag::Current : static_cast<Tag>(key);
}

std::string_view QKLMessageIterator::name() const
{
    return m_node == ROOT && m_message->m_header.hasRootName ? ROOT_NAME : tree().keyName(m_node);
}

bool QKLMessageIterator::contains(QKLKey key) const
{
    return find(key).has_value();
}

std::optional<QKLMessageIterator> QKLMessageIterator::child(QKLKey key) const
{
    const auto found = find(key);
    return found ? std::optional(at(*found)) : std::nullopt;
}

std::optional<QKLMessageIterator> QKLMessageIterator::firstElement() const
{
    const NodeIndex first = tree()[m_node].firstChild;
    return first != NO_NODE ? std::optional(at(first)) : std::nullopt;
}

QKLMessageIterator::Children QKLMessageIterator::children() const
{
    return Children({at(tree()[m_node].firstChild), false});
}

QKLMessageIterator::Children QKLMessageIterator::children(QKLKey key) const
{
    if (key.m_id != Tag::Current)
        return Children({at(firstWithID(tree(), tree()[m_node].firstChild, key.m_id)), true});
    return key.isCurrent() ? children() : Children({at(findChild(key)), true});
}

// The key comes from the child itself: the text that the loop was started with may be gone by now.
QKLMessageIterator::Children::Position& QKLMessageIterator::Children::Position::operator++()
{
    const Tree& nodes = m_child.tree();
    const NodeIndex next = nodes.nextSibling(m_child.m_node);
    if (!m_oneKey)
        m_child.m_node = next;
    else if (const Tag id = m_child.tag(); id != Tag::Current)
        m_child.m_node = firstWithID(nodes, next, id);
    else
        m_child.m_node = m_child.firstMatch(next, QKLKey(m_child.name()));
    return *this;
}

std::size_t QKLMessageIterator::Children::count() const
{
    std::size_t count = 0;
    for (Position position = begin(); position != end(); ++position)
        ++count;
    return count;
}

std::optional<std::string_view> QKLMessageIterator::value() const
{
    return tree().value(m_node);
}

std::optional<std::string_view> QKLMessageIterator::value(QKLKey key) const
{
    const auto found = find(key);
    return found ? std::optional(tree().value(*found)) : std::nullopt;
}

std::optional<int> QKLMessageIterator::intValue(QKLKey key) const
{
    const auto number = int64Value(key);
    return number && std::in_range<int>(*number) ? std::optional<int>(*number) : std::nullopt;
}

std::optional<std::int64_t> QKLMessageIterator::int64Value(QKLKey key) const
{
    const auto text = value(key);
    return text ? parseNumber(*text) : std::nullopt;
}

std::vector<std::string> QKLMessageIterator::values(QKLKey key) const
{
    std::vector<std::string> texts;
    for (const QKLMessageIterator item : children(key))
        texts.emplace_back(*item.value());
    return texts;
}

int QKLMessageIterator::moveTo(std::optional<NodeIndex> node)
{
    return fill(node, m_node);
}

int QKLMessageIterator::toRoot()
{
    return moveTo(ROOT);
}

int QKLMessageIterator::toParent()
{
    return m_node == ROOT ? -1 : moveTo(tree()[m_node].parent);
}

int QKLMessageIterator::toChild(QKLKey key)
{
    return moveTo(find(key));
}

int QKLMessageIterator::toPath(std::string_view path)
{
    return moveTo(find(path));
}

int QKLMessageIterator::firstChild(QKLKey key)
{
    return moveTo(unlessNone(key.isCurrent() ? tree()[m_node].firstChild : findChild(key)));
}

int QKLMessageIterator::nextChild(QKLKey key)
{
    return moveTo(unlessNone(firstMatch(tree().nextSibling(m_node), key)));
}

int QKLMessageIterator::hasChild(QKLKey key) const
{
    return contains(key) ? 0 : -1;
}

int QKLMessageIterator::hasPath(std::string_view path) const
{
    return hasChild(path);
}

int QKLMessageIterator::getName(std::string& result) const
{
    result = name();
    return 0;
}

int QKLMessageIterator::getString(std::string& result, QKLKey key) const
{
    return fill(value(key), result);
}

int QKLMessageIterator::getInt(int& result, QKLKey key) const
{
    return fill(intValue(key), result);
}

int QKLMessageIterator::getInt64(std::int64_t& result, QKLKey key) const
{
    return fill(int64Value(key), result);
}

int QKLMessageIterator::getOrigin(std::string& origin) const
{
    return m_message->getOrigin(origin);
}

Namespace QKLMessageIterator::getNSID() const
{
    const Symbol space = tree()[m_node].space;
    return space & SPELLED ? Namespace::None : static_cast<Namespace>(space);
}

std::string_view QKLMessageIterator::namespaceName() const
{
    return tree().spaceName(m_node);
}

std::string_view QKLMessageIterator::typeName() const
{
    return tree().typeName(m_node);
}

}  // namespace QKL
