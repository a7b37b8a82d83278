// Functors that write typed values as elements and read them back, for `putObject` and `getObject`.
//
// Each is called with a cursor and a value, answers 0 for success, and leaves the cursor where it was. An `ID` is a
// `Tag`, an int, or a `std::string` that holds a name or a path. They nest:
//
//     const QKLReaderListT items(Tag::Argument, false, QKLReaderListDataT(QKLStringReader()));
//     at.getObject(arguments, QKLReaderIDT(items, Tag::Arguments, true));
#pragma once

#include "QKLCommon/QKLAssert.h"
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLMessageIterator.h"

#include <string>
#include <utility>

namespace QKL {

/// Reads the current element with one of the cursor's getters.
template <class T, auto Getter>
struct QKLReaderSimple {
    int operator()(const QKLMessageIterator& at, T& value) const { return (at.*Getter)(value, QKLKey()); }
};

/// Writes the current element with one of the cursor's setters.
template <class T, auto Setter>
struct QKLWriterSimple : QKLWriterTraits {
    int operator()(QKLMessageIterator& at, const T& value) const { return (at.*Setter)(value, QKLKey()); }
};

using QKLStringReader = QKLReaderSimple<std::string, &QKLMessageIterator::getString>;
using QKLIntReader = QKLReaderSimple<int, &QKLMessageIterator::getInt>;
using QKLStringWriter = QKLWriterSimple<std::string, &QKLMessageIterator::setString>;

/// Appends the child `id` and writes into it.
template <class ID, class Writer, class TypeID = int>
class QKLWriterIDT : public QKLWriterTraits {
public:
    QKLWriterIDT(Writer writer, ID id, TypeID type = {})
        : m_writer(std::move(writer)), m_id(std::move(id)), m_type(std::move(type))
    {
        QKL_ASSERT(m_id != ID());
    }
    explicit QKLWriterIDT(ID id) : QKLWriterIDT(Writer(), std::move(id)) {}

    template <class T>
    int operator()(QKLMessageIterator& at, const T& value) const
    {
        QKLMessageIterator element = at.append(m_id);
        const int result = element.putObjectInternal(value, m_writer);
        if (m_type != TypeID())
            element.setCurrentType(nameOf(m_type));
        return result;
    }

private:
    static std::string nameOf(int type) { return QKLDefaultMap::findTypeID(type); }
    static std::string_view nameOf(std::string_view type) { return type; }

    Writer m_writer;
    ID m_id;
    TypeID m_type;
};

/// Reads the first child `id`. When it is missing, the value stays as it was and only a mandatory reader fails.
template <class ID, class Reader>
class QKLReaderIDT {
public:
    QKLReaderIDT(Reader reader, ID id, bool mandatory)
        : m_reader(std::move(reader)), m_id(std::move(id)), m_optional(!mandatory)
    {
        QKL_ASSERT(m_id != ID());
    }

    template <class T>
    int operator()(const QKLMessageIterator& at, T& value) const
    {
        if (const auto element = at.child(m_id))
            return m_reader(*element, value);
        return m_optional ? 0 : -1;
    }

private:
    Reader m_reader;
    ID m_id;
    bool m_optional;
};

/// Runs an item reader on each child and stops at its first failure. A mandatory list must not be empty.
template <class ItemReader>
class QKLReaderListAllT {
public:
    explicit QKLReaderListAllT(bool mandatory, ItemReader reader = {})
        : m_optional(!mandatory), m_reader(std::move(reader))
    {
    }

    template <class Container>
    int operator()(const QKLMessageIterator& at, Container& items) const
    {
        return readChildren(at, QKLKey(), items);
    }

protected:
    template <class Container>
    int readChildren(const QKLMessageIterator& at, QKLKey key, Container& items) const
    {
        const auto children = at.children(key);
        for (const QKLMessageIterator item : children)
            if (const int result = m_reader(item, items); result != 0)
                return result;
        return m_optional || children.begin() != children.end() ? 0 : -1;
    }

private:
    bool m_optional;
    ItemReader m_reader;
};

/// The same for the children `id` alone.
template <class ID, class ItemReader>
class QKLReaderListT : private QKLReaderListAllT<ItemReader> {
public:
    QKLReaderListT(ID id, bool mandatory, ItemReader reader = {})
        : QKLReaderListAllT<ItemReader>(mandatory, std::move(reader)), m_id(std::move(id))
    {
        QKL_ASSERT(m_id != ID());
    }

    template <class Container>
    int operator()(const QKLMessageIterator& at, Container& items) const
    {
        return this->readChildren(at, m_id, items);
    }

private:
    ID m_id;
};

/// The item reader that adds one value at the end of a container.
template <class Reader>
class QKLReaderListDataT {
public:
    QKLReaderListDataT(Reader reader = {}) : m_reader(std::move(reader)) {}

    template <class Container>
    int operator()(const QKLMessageIterator& at, Container& items) const
    {
        typename Container::value_type item{};
        if (m_reader(at, item) != 0)
            return -1;
        items.insert(items.end(), std::move(item));
        return 0;
    }

private:
    Reader m_reader;
};

/// A set takes the end as a mere hint, so the same reader serves.
template <class Reader>
using QKLReaderSetDataT = QKLReaderListDataT<Reader>;

/// Fills a pair from the current element, usually with two `QKLReaderIDT`.
template <class FirstReader, class SecondReader>
class QKLReaderPairItemT {
public:
    QKLReaderPairItemT(FirstReader first, SecondReader second) : m_first(std::move(first)), m_second(std::move(second))
    {
    }

    template <class Pair>
    int operator()(const QKLMessageIterator& at, Pair& pair) const
    {
        const int result = m_first(at, pair.first);
        return result != 0 ? result : m_second(at, pair.second);
    }

private:
    FirstReader m_first;
    SecondReader m_second;
};

/// Writes the items in order, usually with a `QKLWriterIDT`; stops and answers 1 when one fails.
template <class ItemWriter>
class QKLWriterListT : public QKLWriterTraits {
public:
    QKLWriterListT(ItemWriter writer = {}) : m_writer(std::move(writer)) {}

    template <class Container>
    int operator()(QKLMessageIterator& at, const Container& items) const
    {
        for (const auto& item : items)
            if (m_writer(at, item) != 0)
                return 1;
        return 0;
    }

private:
    ItemWriter m_writer;
};

}  // namespace QKL
