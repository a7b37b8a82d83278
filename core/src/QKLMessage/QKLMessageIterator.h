#pragma once

#include "QKLCore/QKLWriterTraits.h"
#include "QKLMessage/QKLMessageTree.h"
#include "QKLMessage/QKLTags.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

class QKLMessage;

/// Which element is meant: an id or a name. It refers to its text and is only for passing to a call.
class QKLKey {
public:
    constexpr QKLKey(Tag id = Tag::Current) : m_id(id) {}
    constexpr QKLKey(int id) : m_id(static_cast<Tag>(id)) {}
    QKLKey(std::string_view name);
    QKLKey(const char* name) : QKLKey(std::string_view(name)) {}
    QKLKey(const std::string& name) : QKLKey(std::string_view(name)) {}

    /// Whether the key was left out.
    constexpr bool isCurrent() const { return m_id == Tag::Current && !m_isName; }

private:
    friend class QKLMessageIterator;

    Tag m_id = Tag::Current;
    bool m_isName = false;  ///< a name that has no id, or a path
    std::string_view m_name;
};

struct QKLBinaryIterator {
    /// 1 in a process that runs a single operator, else 0. Messages behave alike under both.
    static std::atomic<int> Policy;
};

/// A cursor on one element of a message. It is a small value: copy it rather than walk back.
///
/// A name may be a path, absolute ("/dst/host") or relative ("data/system"); building along a path adds the
/// elements that are missing on the way. Where the key is left out, the current element is meant. An empty name
/// matches nothing, and what is built under it is not part of the message.
/// Every element has a text value, perhaps empty, and numbers convert to and from it.
///
/// A cursor, and every view it hands out, stays valid until the message is released, whatever changes meanwhile.
class QKLMessageIterator {
public:
    class Children;

    QKLMessage* getMessage() const { return m_message; }
    std::unique_ptr<QKLMessageIterator> clone(int = 0) const;

    // Looking around.
    Tag tag() const;  ///< `Tag::Current` for a name that has no id
    std::string_view name() const;
    bool contains(QKLKey key) const;
    /// The first child of that key.
    std::optional<QKLMessageIterator> child(QKLKey key) const;
    /// The first child, whatever its key.
    std::optional<QKLMessageIterator> firstElement() const;
    /// All children, or those of one key, for a range-for. The loop may remove the child that it is given.
    Children children() const;
    Children children(QKLKey key) const;
    std::optional<std::string_view> value() const;  ///< of the current element, which always has one
    std::optional<std::string_view> value(QKLKey key) const;
    std::optional<int> intValue(QKLKey key = {}) const;  ///< nothing for what is no number or does not fit
    std::optional<std::int64_t> int64Value(QKLKey key = {}) const;
    /// The values of all children of that key.
    std::vector<std::string> values(QKLKey key) const;
    /// The first child of each id, found in one pass: cheaper than a search for each where several are read.
    template <std::size_t N>
    std::array<std::optional<QKLMessageIterator>, N> firstOfEach(const Tag (&ids)[N]) const;

    // Building. The cursor stays; a result stands on the child and creates elements in the same namespace.
    QKLMessageIterator append(QKLKey key);
    QKLMessageIterator append(QKLKey key, std::string_view value);
    QKLMessageIterator childOrAppend(QKLKey key);
    void appendValues(QKLKey key, const std::vector<std::string>& values);
    /// Appends a copy of each child of `source`, which may lie in this message too.
    void appendChildren(const QKLMessageIterator& source);
    /// A copy of this cursor that creates its elements in `space`.
    [[nodiscard]] QKLMessageIterator in(Namespace space) const;

    // Moves: 0, or -1 without moving when there is no such element.
    int toRoot();
    int toParent();
    int toChild(QKLKey key);
    int toPath(std::string_view path);
    int firstChild(QKLKey key = {});  ///< without a key, any child
    int nextChild(QKLKey key = {});   ///< to the next sibling
    /// Like the moves, these answer 0 when the element is there.
    int hasChild(QKLKey key) const;
    int hasPath(std::string_view path) const;

    // Getters: 0 with the argument filled, or -1.
    int getName(std::string& name) const;
    int getString(std::string& value, QKLKey key = {}) const;
    int getInt(int& value, QKLKey key = {}) const;
    int getInt64(std::int64_t& value, QKLKey key = {}) const;
    int getOrigin(std::string& origin) const;  ///< of the message

    // Setters overwrite the first child of that key, or add one: 0, or -1 for an empty name.
    int setString(std::string_view value, QKLKey key = {});
    int setInt(std::int64_t value, QKLKey key = {});
    int setDouble(double value, QKLKey key = {});
    int setBinary(std::string_view bytes, QKLKey key = {});

    int newChild(QKLKey key);                          ///< appends and enters
    int newEmptyChild(QKLKey key);                     ///< appends and stays
    int appendCopy(const QKLMessageIterator& source);  ///< its element and subtree, as the last child
    int remove();                                      ///< the current element; goes to its parent
    int removeChild(QKLKey key);                       ///< all of that key; -1 when there was none

    /// The current element and its subtree as bytes, and such bytes as a new last child.
    int exportTree(std::string& bytes) const;
    int importTree(std::string_view bytes);

    // The namespace and type of the elements that this cursor creates next; `Namespace::None` clears both.
    int setNSID(Namespace space);
    int setNSID(std::string_view space);
    int setNSTypeID(Namespace space, int type);
    int setNSTypeID(std::string_view space, std::string_view type);

    // The namespace and type of elements that exist.
    int setCurrentNS(Namespace space);
    int setCurrentNS(std::string_view space);
    int setCurrentType(std::string_view type);
    int setNamespaceChild(Namespace space);  ///< of each child of the current element
    Namespace getNSID() const;               ///< `Namespace::None` also for a name that has no id
    std::string_view namespaceName() const;
    std::string_view typeName() const;

    /// Writes `value` as the child `key`, in place of the first such child; without a key, into the current element.
    template <class T, class Writer>
    int putObject(const T& value, const Writer& writer, QKLKey key = {});
    /// Runs `writer` on the current element. Its namespace and type hold for what it creates, and no longer.
    template <class T, class Writer>
    int putObjectInternal(const T& value, const Writer& writer);
    /// 0, -1 when the child `key` is missing, or the reader's failure.
    template <class T, class Reader>
    int getObject(T& value, const Reader& reader, QKLKey key = {}) const;

    /// `putObject` and `getObject` for a type that brings its own functors.
    template <class T>
    int put(const T& value, QKLKey key = {})
    {
        return putObject(value, typename T::Writer(), key);
    }
    template <class T>
    std::optional<T> get(QKLKey key = {}) const
    {
        T value;
        return getObject(value, typename T::Reader(), key) == 0 ? std::optional(std::move(value)) : std::nullopt;
    }

private:
    friend class QKLMessage;

    enum class Missing { Fail, Add };

    /// The first of the siblings from `from` on whose key is `id`. Nearly every search is this one.
    static Detail::NodeIndex firstWithID(const Detail::Tree& nodes, Detail::NodeIndex from, Tag id)
    {
        while (from != Detail::NO_NODE && nodes[from].key != static_cast<Detail::Symbol>(id))
            from = nodes[from].next;
        return from;
    }

    Detail::Tree& tree() const;
    QKLMessageIterator at(Detail::NodeIndex node) const
    {
        QKLMessageIterator moved = *this;
        moved.m_node = node;
        return moved;
    }
    bool matches(Detail::NodeIndex node, const QKLKey& step) const;
    Detail::NodeIndex firstMatch(Detail::NodeIndex from, const QKLKey& step) const;
    std::optional<Detail::NodeIndex> followPath(QKLKey& key, Missing missing) const;
    Detail::NodeIndex findChild(const QKLKey& key) const;
    std::optional<Detail::NodeIndex> find(const QKLKey& key) const;
    Detail::NodeIndex appendTo(Detail::NodeIndex parent, const QKLKey& step) const;
    int moveTo(std::optional<Detail::NodeIndex> node);
    Detail::NodeIndex findOrAdd(const QKLKey& key) const;
    int resultOfBuilding(Detail::NodeIndex node) const;
    void applyTraits(int space, const char* spaceName, int type, const char* typeName);

    QKLMessage* m_message = nullptr;
    Detail::NodeIndex m_node = Detail::ROOT;
    Detail::Symbol m_space = 0;
    Detail::Symbol m_type = 0;
};

class QKLMessageIterator::Children {
public:
    struct End {};
    class Position {
    public:
        QKLMessageIterator operator*() const { return m_child; }
        Position& operator++();
        bool operator==(End) const { return m_child.m_node == Detail::NO_NODE; }

    private:
        friend class QKLMessageIterator;

        Position(QKLMessageIterator first, bool oneKey) : m_child(first), m_oneKey(oneKey) {}

        QKLMessageIterator m_child;
        bool m_oneKey;
    };

    Position begin() const { return m_first; }
    End end() const { return {}; }
    std::size_t count() const;

private:
    friend class QKLMessageIterator;

    explicit Children(Position first) : m_first(first) {}

    Position m_first;
};

template <std::size_t N>
std::array<std::optional<QKLMessageIterator>, N> QKLMessageIterator::firstOfEach(const Tag (&ids)[N]) const
{
    std::array<std::optional<QKLMessageIterator>, N> found;
    const Detail::Tree& nodes = tree();
    for (Detail::NodeIndex node = nodes[m_node].firstChild; node != Detail::NO_NODE; node = nodes[node].next) {
        for (std::size_t i = 0; i < N; ++i) {
            if (nodes[node].key == static_cast<Detail::Symbol>(ids[i])) {
                if (!found[i])
                    found[i] = at(node);
                break;
            }
        }
    }
    return found;
}

template <class T, class Writer>
int QKLMessageIterator::putObject(const T& value, const Writer& writer, QKLKey key)
{
    if (key.isCurrent())
        return putObjectInternal(value, writer);
    if (auto replaced = child(key))
        replaced->remove();
    return append(key).putObjectInternal(value, writer);
}

template <class T, class Writer>
int QKLMessageIterator::putObjectInternal(const T& value, const Writer& writer)
{
    QKLMessageIterator element = *this;
    element.applyTraits(static_cast<int>(Writer::getNSID()), Writer::getStrNSID(), Writer::getTypeID(),
                        Writer::getStrTypeID());
    return writer(element, value);
}

template <class T, class Reader>
int QKLMessageIterator::getObject(T& value, const Reader& reader, QKLKey key) const
{
    const auto element = find(key);
    return element ? reader(at(*element), value) : -1;
}

}  // namespace QKL
