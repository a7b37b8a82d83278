// How a message is stored. Only the message library works with this; everybody else uses cursors.
//
// The tree is two flat buffers: nodes of one size that name each other by index, and bytes that nodes name by
// offset. Neither holds a pointer, so copying a tree is copying two ranges. Both only grow: a removed node is
// unlinked but keeps its place, and an outgrown byte buffer is kept until the tree goes, which is why cursors and
// views never dangle. What that wastes is counted, and a clone leaves it behind when it is much. Only the id is
// written over, so that one message can serve as the pattern for any number of others.
#pragma once

#include "QKLCore/QKLRefCounter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace QKL::Detail {

using NodeIndex = std::uint32_t;
constexpr NodeIndex ROOT = 0;
constexpr NodeIndex NO_NODE = 0;  ///< as a child or a sibling, which the root never is

/// A range of a tree's bytes.
struct Slice {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

/// A key, namespace or type: nothing (0), an id, or `SPELLED` and the offset of a name that has no id.
using Symbol = std::uint32_t;
constexpr Symbol SPELLED = 1u << 31;

/// What a value is in the binary form. In the tree every value is its text.
enum class ValueKind : std::uint8_t { Nil, Integer, Float, String, Bytes };

struct Node {
    Symbol key = 0;
    Symbol space = 0;
    Symbol type = 0;
    Slice value;
    NodeIndex parent = ROOT;
    NodeIndex firstChild = NO_NODE;
    NodeIndex next = NO_NODE;
    NodeIndex previous = NO_NODE;  ///< of a first child: the last one
    ValueKind kind = ValueKind::Nil;
    bool linked = false;
};

class Tree : private noncopyable {
public:
    struct Size {
        std::size_t nodes;
        std::size_t bytes;

        std::size_t storage() const { return nodes * sizeof(Node) + bytes; }
    };

    /// A tree of just the root, which starts out in `storage`: `room.storage()` bytes that outlive it.
    Tree(void* storage, Size room);

    const Node& operator[](NodeIndex node) const { return m_nodes[node]; }
    std::string_view view(Slice slice) const { return {m_bytes + slice.offset, slice.size}; }
    std::string_view value(NodeIndex node) const { return view(m_nodes[node].value); }
    /// The name of a `SPELLED` symbol.
    std::string_view spelling(Symbol symbol) const
    {
        Slice name{(symbol & ~SPELLED) + std::uint32_t{sizeof name.size}};
        std::memcpy(&name.size, m_bytes + name.offset - sizeof name.size, sizeof name.size);
        return view(name);
    }
    /// Empty for none.
    std::string_view keyName(NodeIndex node) const;
    std::string_view spaceName(NodeIndex node) const;
    std::string_view typeName(NodeIndex node) const;
    /// Also for a node that was itself unlinked.
    NodeIndex nextSibling(NodeIndex node) const;

    Size size() const { return {m_nodeCount, m_byteCount}; }
    bool isMostlyWaste() const;

    // These may be given views of this tree.
    Slice store(std::string_view bytes);
    Slice storeID(std::string_view id);  ///< in the place of the one before, when it fits there
    Symbol spell(std::string_view name);
    Symbol keyNamed(std::string_view name);
    Symbol spaceNamed(std::string_view name);
    Symbol spaceWithID(int id);
    void setValue(NodeIndex node, std::string_view text, ValueKind kind);
    void setInteger(NodeIndex node, std::int64_t number);
    void setFloat(NodeIndex node, double number);
    void setKey(NodeIndex node, Symbol key) { m_nodes[node].key = key; }
    void setSpace(NodeIndex node, Symbol space) { m_nodes[node].space = space; }
    void setType(NodeIndex node, Symbol type) { m_nodes[node].type = type; }
    /// That symbol of `source` for a node of this tree, which spells a name that has no id again: every node has
    /// names of its own, which a packet's bound counts on.
    Symbol adopt(const Tree& source, Symbol symbol);

    /// A node that knows its parent but is not yet among its children.
    NodeIndex create(NodeIndex parent, Symbol key);
    NodeIndex append(NodeIndex parent, Symbol key);
    /// False when the node is the root or is already unlinked.
    bool unlink(NodeIndex node);

    /// `source` may be this tree, and `parent` may even lie below `node`.
    NodeIndex appendCopy(NodeIndex parent, const Tree& source, NodeIndex node);
    void appendChildren(NodeIndex parent, const Tree& source, NodeIndex node);
    /// Makes this new tree, which has room for `source.size()`, the same as `source` bit for bit.
    void assign(const Tree& source);

private:
    struct Free {
        void operator()(void* block) const { std::free(block); }
    };

    /// Room for `size` more bytes at the end of those in use.
    char* extend(std::size_t size);
    void link(NodeIndex parent, NodeIndex node);
    NodeIndex copy(const Tree& source, NodeIndex node);
    std::size_t weight(NodeIndex node) const;
    void growNodes();
    void growBytes(std::size_t more);

    Node* m_nodes;
    char* m_bytes;
    std::uint32_t m_nodeCount = 1;
    std::uint32_t m_nodeRoom;
    std::uint32_t m_byteCount = 0;
    std::uint32_t m_byteRoom;
    Slice m_idRoom;
    std::size_t m_waste = 0;
    std::unique_ptr<void, Free> m_grownNodes;
    std::vector<std::unique_ptr<char[]>> m_grownBytes;  ///< the last is in use; views may point into the others
};

// Inline, since reading a packet and building a message make a node and store bytes for each element.

inline NodeIndex Tree::create(NodeIndex parent, Symbol key)
{
    if (m_nodeCount == m_nodeRoom)
        growNodes();
    Node* node = new (m_nodes + m_nodeCount) Node;
    node->key = key;
    node->parent = parent;
    return m_nodeCount++;
}

inline NodeIndex Tree::append(NodeIndex parent, Symbol key)
{
    const NodeIndex node = create(parent, key);
    link(parent, node);
    return node;
}

inline Slice Tree::store(std::string_view bytes)
{
    const Slice slice{m_byteCount, static_cast<std::uint32_t>(bytes.size())};
    if (!bytes.empty())
        std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    return slice;
}

inline char* Tree::extend(std::size_t size)
{
    if (size > m_byteRoom - m_byteCount)
        growBytes(size);
    char* const end = m_bytes + m_byteCount;
    m_byteCount += static_cast<std::uint32_t>(size);
    return end;
}

inline void Tree::link(NodeIndex parent, NodeIndex node)
{
    Node& added = m_nodes[node];
    added.parent = parent;
    added.next = NO_NODE;
    added.linked = true;

    NodeIndex& first = m_nodes[parent].firstChild;
    if (first == NO_NODE) {
        first = node;
    } else {
        added.previous = m_nodes[first].previous;
        m_nodes[added.previous].next = node;
    }
    m_nodes[first].previous = node;
}

}  // namespace QKL::Detail
