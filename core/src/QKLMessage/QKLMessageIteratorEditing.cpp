// Cursors: adding, changing and removing elements.
#include "QKLMessage/QKLMessageIterator.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <limits>

namespace QKL {

using namespace Detail;

NodeIndex QKLMessageIterator::appendTo(NodeIndex parent, const QKLKey& step) const
{
    const bool hasID = step.m_id != Tag::Current;
    QKL_ASSERT(!hasID || !QKLDefaultMap::nameOf(step.m_id).empty());
    const Symbol key = hasID ? static_cast<Symbol>(step.m_id) : tree().spell(step.m_name);

    // No wire form could carry a nameless element, so it stays outside the tree.
    const NodeIndex node = key != 0 ? tree().append(parent, key) : tree().create(parent, key);
    tree().setSpace(node, tree().adopt(tree(), m_space));
    tree().setType(node, tree().adopt(tree(), m_type));
    return node;
}

NodeIndex QKLMessageIterator::findOrAdd(const QKLKey& key) const
{
    if (key.m_id != Tag::Current) {
        const NodeIndex found = firstWithID(tree(), tree()[m_node].firstChild, key.m_id);
        return found != NO_NODE ? found : appendTo(m_node, key);
    }
    if (key.isCurrent())
        return m_node;
    QKLKey step = key;
    const NodeIndex parent = *followPath(step, Missing::Add);
    const NodeIndex found = step.isCurrent() ? NO_NODE : firstMatch(tree()[parent].firstChild, step);
    return found != NO_NODE ? found : appendTo(parent, step);
}

int QKLMessageIterator::resultOfBuilding(NodeIndex node) const
{
    return node == ROOT || tree()[node].key != 0 ? 0 : -1;
}

QKLMessageIterator QKLMessageIterator::append(QKLKey key)
{
    const NodeIndex parent = key.m_isName ? *followPath(key, Missing::Add) : m_node;
    return at(appendTo(parent, key));
}

QKLMessageIterator QKLMessageIterator::append(QKLKey key, std::string_view value)
{
    const QKLMessageIterator added = append(key);
    tree().setValue(added.m_node, value, ValueKind::String);
    return added;
}

QKLMessageIterator QKLMessageIterator::childOrAppend(QKLKey key)
{
    return at(findOrAdd(key));
}

void QKLMessageIterator::appendValues(QKLKey key, const std::vector<std::string>& values)
{
    for (const std::string& value : values)
        append(key, value);
}

void QKLMessageIterator::appendChildren(const QKLMessageIterator& source)
{
    tree().appendChildren(m_node, source.tree(), source.m_node);
}

int QKLMessageIterator::appendCopy(const QKLMessageIterator& source)
{
    if (source.resultOfBuilding(source.m_node) != 0)
        return -1;
    const NodeIndex copied = tree().appendCopy(m_node, source.tree(), source.m_node);
    if (source.m_node == ROOT)
        tree().setKey(copied, tree().spell(ROOT_NAME));
    return 0;
}

int QKLMessageIterator::setString(std::string_view value, QKLKey key)
{
    const NodeIndex node = findOrAdd(key);
    tree().setValue(node, value, ValueKind::String);
    return resultOfBuilding(node);
}

int QKLMessageIterator::setBinary(std::string_view bytes, QKLKey key)
{
    const NodeIndex node = findOrAdd(key);
    tree().setValue(node, bytes, ValueKind::Bytes);
    return resultOfBuilding(node);
}

int QKLMessageIterator::setInt(std::int64_t value, QKLKey key)
{
    const NodeIndex node = findOrAdd(key);
    tree().setInteger(node, value);
    return resultOfBuilding(node);
}

int QKLMessageIterator::setDouble(double value, QKLKey key)
{
    const NodeIndex node = findOrAdd(key);
    tree().setFloat(node, value);
    return resultOfBuilding(node);
}

int QKLMessageIterator::newChild(QKLKey key)
{
    *this = append(key);
    return resultOfBuilding(m_node);
}

int QKLMessageIterator::newEmptyChild(QKLKey key)
{
    return resultOfBuilding(append(key).m_node);
}

int QKLMessageIterator::remove()
{
    const bool removed = tree().unlink(m_node);
    toParent();
    return removed ? 0 : -1;
}

int QKLMessageIterator::removeChild(QKLKey key)
{
    int result = -1;
    if (!key.isCurrent())
        for (QKLMessageIterator removed : children(key))
            result = removed.remove();
    return result;
}

int QKLMessageIterator::exportTree(std::string& bytes) const
{
    const QKLMessageHolder carrier(m_message->newMessage());
    if (carrier->root().appendCopy(*this) != 0)
        return -1;
    bytes.clear();
    return carrier->serialize(bytes);
}

int QKLMessageIterator::importTree(std::string_view bytes)
{
    const QKLMessageHolder carrier(QKLMessage::parse(bytes, std::numeric_limits<std::size_t>::max()));
    if (!carrier)
        return -1;
    appendChildren(carrier->root());
    return 0;
}

QKLMessageIterator QKLMessageIterator::in(Namespace space) const
{
    QKLMessageIterator cursor = *this;
    cursor.setNSID(space);
    return cursor;
}

int QKLMessageIterator::setNSID(Namespace space)
{
    m_space = tree().spaceWithID(static_cast<int>(space));
    m_type = 0;
    return 0;
}

int QKLMessageIterator::setNSID(std::string_view space)
{
    return setNSTypeID(space, {});
}

int QKLMessageIterator::setNSTypeID(Namespace space, int type)
{
    m_space = tree().spaceWithID(static_cast<int>(space));
    m_type = tree().spell(QKLDefaultMap::findTypeID(type));
    return 0;
}

int QKLMessageIterator::setNSTypeID(std::string_view space, std::string_view type)
{
    m_space = tree().spaceNamed(space);
    m_type = tree().spell(type);
    return 0;
}

void QKLMessageIterator::applyTraits(int space, const char* spaceName, int type, const char* typeName)
{
    QKL_ASSERT(spaceName && typeName);
    if (type >= QKLWriterTraits::FIRST_TYPE_ID)
        setNSTypeID(static_cast<Namespace>(space), type);
    else if (*typeName)
        setNSTypeID(spaceName, typeName);
    else if (space != 0)
        setNSID(static_cast<Namespace>(space));
    else if (*spaceName)
        setNSID(spaceName);
}

int QKLMessageIterator::setCurrentNS(Namespace space)
{
    tree().setSpace(m_node, tree().spaceWithID(static_cast<int>(space)));
    return 0;
}

int QKLMessageIterator::setCurrentNS(std::string_view space)
{
    tree().setSpace(m_node, tree().spaceNamed(space));
    return 0;
}

int QKLMessageIterator::setCurrentType(std::string_view type)
{
    tree().setType(m_node, tree().spell(type));
    return 0;
}

int QKLMessageIterator::setNamespaceChild(Namespace space)
{
    for (QKLMessageIterator element : children())
        element.setCurrentNS(space);
    return 0;
}

}  // namespace QKL
