#include "QKLMessage/QKLMessageTree.h"

#include "QKLMessage/QKLDefaultMap.h"

#include <algorithm>
#include <charconv>
#include <new>

namespace QKL::Detail {

namespace {

/// Offsets must leave the bit of `SPELLED` free.
constexpr std::size_t MAX_ROOM = SPELLED - 1;
/// Copying this much waste is cheaper than rebuilding a tree without it.
constexpr std::size_t TOLERATED_WASTE = 1024;
constexpr std::size_t MAX_NUMBER_LENGTH = 32;

std::uint32_t roomFor(std::size_t needed)
{
    if (needed > MAX_ROOM)
        throw std::bad_alloc();
    return static_cast<std::uint32_t>(std::min(2 * needed, MAX_ROOM));
}

template <class Number>
void setNumber(Tree& tree, NodeIndex node, Number number, ValueKind kind)
{
    char digits[MAX_NUMBER_LENGTH];
    const char* end = std::to_chars(digits, std::end(digits), number).ptr;
    tree.setValue(node, {digits, end}, kind);
}

}  // namespace

Tree::Tree(void* storage, Size room)
    : m_nodes(new (storage) Node),
      m_bytes(static_cast<char*>(storage) + room.nodes * sizeof(Node)),
      m_nodeRoom(static_cast<std::uint32_t>(room.nodes)),
      m_byteRoom(static_cast<std::uint32_t>(std::min(room.bytes, MAX_ROOM)))
{
}

std::string_view Tree::keyName(NodeIndex node) const
{
    const Symbol key = m_nodes[node].key;
    return key & SPELLED ? spelling(key) : QKLDefaultMap::nameOf(static_cast<Tag>(key));
}

std::string_view Tree::spaceName(NodeIndex node) const
{
    const Symbol space = m_nodes[node].space;
    return space & SPELLED ? spelling(space) : QKLDefaultMap::nameOf(static_cast<Namespace>(space));
}

std::string_view Tree::typeName(NodeIndex node) const
{
    const Symbol type = m_nodes[node].type;
    return type & SPELLED ? spelling(type) : std::string_view();
}

NodeIndex Tree::nextSibling(NodeIndex node) const
{
    do
        node = m_nodes[node].next;
    while (node != NO_NODE && !m_nodes[node].linked);
    return node;
}

bool Tree::isMostlyWaste() const
{
    return m_waste > TOLERATED_WASTE && m_waste > size().storage() / 2;
}

Slice Tree::storeID(std::string_view id)
{
    if (id.size() > m_idRoom.size) {
        m_waste += m_idRoom.size;
        return m_idRoom = store(id);
    }
    std::char_traits<char>::move(m_bytes + m_idRoom.offset, id.data(), id.size());
    return {m_idRoom.offset, static_cast<std::uint32_t>(id.size())};
}

Symbol Tree::spell(std::string_view name)
{
    if (name.empty())
        return 0;
    const auto size = static_cast<std::uint32_t>(name.size());
    const Symbol symbol = SPELLED | m_byteCount;
    char* const prefix = extend(sizeof size + name.size());
    std::memcpy(prefix, &size, sizeof size);
    name.copy(prefix + sizeof size, name.size());
    return symbol;
}

Symbol Tree::keyNamed(std::string_view name)
{
    const Tag id = QKLDefaultMap::tagNamed(name);
    return id != Tag::Current ? static_cast<Symbol>(id) : spell(name);
}

Symbol Tree::spaceNamed(std::string_view name)
{
    const Namespace id = QKLDefaultMap::namespaceNamed(name);
    return id != Namespace::None ? static_cast<Symbol>(id) : spell(name);
}

Symbol Tree::spaceWithID(int id)
{
    if (id == 0 || !QKLDefaultMap::nameOf(static_cast<Namespace>(id)).empty())
        return static_cast<Symbol>(id);
    return spell(QKLDefaultMap::findNSID(id));
}

void Tree::setValue(NodeIndex node, std::string_view text, ValueKind kind)
{
    m_nodes[node].kind = kind;
    if (text == value(node))
        return;
    m_waste += m_nodes[node].value.size;
    m_nodes[node].value = store(text);
}

void Tree::setInteger(NodeIndex node, std::int64_t number)
{
    setNumber(*this, node, number, ValueKind::Integer);
}

void Tree::setFloat(NodeIndex node, double number)
{
    setNumber(*this, node, number, ValueKind::Float);
}

// The node keeps its parent and its next sibling, so a cursor that stands on it can still move on.
bool Tree::unlink(NodeIndex node)
{
    Node& removed = m_nodes[node];
    if (!removed.linked)
        return false;
    removed.linked = false;

    NodeIndex& first = m_nodes[removed.parent].firstChild;
    m_nodes[removed.next != NO_NODE ? removed.next : first].previous = removed.previous;
    (node == first ? first : m_nodes[removed.previous].next) = removed.next;
    m_waste += weight(node);
    return true;
}

std::size_t Tree::weight(NodeIndex node) const
{
    std::size_t total = sizeof(Node) + m_nodes[node].value.size;
    for (const Symbol symbol : {m_nodes[node].key, m_nodes[node].space, m_nodes[node].type})
        total += symbol & SPELLED ? spelling(symbol).size() : 0;
    for (NodeIndex child = m_nodes[node].firstChild; child != NO_NODE; child = m_nodes[child].next)
        total += weight(child);
    return total;
}

// Copies are linked only when they are whole, so a copy into the source's own subtree does not copy itself.
NodeIndex Tree::appendCopy(NodeIndex parent, const Tree& source, NodeIndex node)
{
    const NodeIndex copied = copy(source, node);
    link(parent, copied);
    return copied;
}

void Tree::appendChildren(NodeIndex parent, const Tree& source, NodeIndex node)
{
    const NodeIndex carrier = copy(source, node);  // a statement of its own, since it may move the nodes
    NodeIndex copied = m_nodes[carrier].firstChild;
    while (copied != NO_NODE)
        link(parent, std::exchange(copied, m_nodes[copied].next));
}

NodeIndex Tree::copy(const Tree& source, NodeIndex node)
{
    const Node original = source[node];  // by value: when the source is this tree, its nodes may move
    const NodeIndex copied = create(ROOT, adopt(source, original.key));
    setSpace(copied, adopt(source, original.space));
    setType(copied, adopt(source, original.type));
    setValue(copied, source.view(original.value), original.kind);
    for (NodeIndex child = original.firstChild; child != NO_NODE; child = source[child].next)
        appendCopy(copied, source, child);
    return copied;
}

Symbol Tree::adopt(const Tree& source, Symbol symbol)
{
    return symbol & SPELLED ? spell(source.spelling(symbol)) : symbol;
}

void Tree::assign(const Tree& source)
{
    m_nodeCount = source.m_nodeCount;
    m_byteCount = source.m_byteCount;
    m_idRoom = source.m_idRoom;
    m_waste = source.m_waste;
    std::memcpy(m_nodes, source.m_nodes, m_nodeCount * sizeof(Node));
    std::memcpy(m_bytes, source.m_bytes, m_byteCount);
}

// A huge tree costs mostly the first touch of its pages, and `realloc` moves a large block without touching any.
void Tree::growNodes()
{
    const std::uint32_t room = roomFor(std::size_t{m_nodeCount} + 1);
    const bool isFirstGrowth = !m_grownNodes;
    void* const grown = std::realloc(m_grownNodes.get(), room * sizeof(Node));
    if (!grown)
        throw std::bad_alloc();
    static_cast<void>(m_grownNodes.release());
    m_grownNodes.reset(grown);

    if (isFirstGrowth)
        std::memcpy(grown, m_nodes, m_nodeCount * sizeof(Node));
    m_nodes = static_cast<Node*>(grown);
    m_nodeRoom = room;
}

void Tree::growBytes(std::size_t more)
{
    const std::uint32_t room = roomFor(m_byteCount + more);
    char* grown = m_grownBytes.emplace_back(std::make_unique_for_overwrite<char[]>(room)).get();
    std::memcpy(grown, m_bytes, m_byteCount);
    m_bytes = grown;
    m_byteRoom = room;
}

}  // namespace QKL::Detail
