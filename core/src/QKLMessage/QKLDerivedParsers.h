// Records of derived classes in messages. An element's type tag picks the class that is read, and a record's
// dynamic type picks the writer. A static object makes a class known:
//
//     const QKLDerivedParserFactoryT<Circle, Shape> circles(false);
#pragma once

#include "QKLMessage/QKLMessageFields.h"

#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

namespace QKL {

/// The namespace and the type of a record's element, by name.
struct QKLTypeTag {
    template <class Writer>
    static QKLTypeTag of()
    {
        QKL_ASSERT(Writer::getStrNSID() && Writer::getStrTypeID());
        if (*Writer::getStrTypeID())
            return {Writer::getStrNSID(), Writer::getStrTypeID()};
        return {QKLDefaultMap::findNSID(static_cast<int>(Writer::getNSID())),
                QKLDefaultMap::findTypeID(Writer::getTypeID())};
    }
    static QKLTypeTag at(const QKLMessageIterator& element)
    {
        return {std::string(element.namespaceName()), std::string(element.typeName())};
    }

    std::string key() const { return space.empty() ? type : space + ':' + type; }

    std::string space;
    std::string type;
};

/// Tags the current element as a `T` and writes the record pointed to; -1 for a null pointer.
template <class T, class Writer = typename T::Writer>
struct QKLWriterPointerDataT : QKLWriterTraits {
    template <class Pointer>
    int operator()(QKLMessageIterator& at, const Pointer& record) const
    {
        if (!record)
            return -1;
        const QKLTypeTag tag = QKLTypeTag::of<Writer>();
        at.setCurrentNS(tag.space);
        at.setCurrentType(tag.type);
        return at.putObjectInternal(static_cast<const T&>(*record), Writer());
    }
};

/// Reads and writes one class derived from `Base`; its static side is the registry of them all. `Key` tells apart
/// several registries of one base. Factories come and go only while no other thread uses their registry.
template <class Base, class Key = Base>
class QKLDerivedParserFactory {
public:
    using Pointer = boost::shared_ptr<Base>;
    using Factories = std::map<std::string, const QKLDerivedParserFactory*>;
    struct FactoryData {
        Factories factories;        ///< by `QKLTypeTag::key`
        Factories factoriesByType;  ///< by the class's `typeid` name
        const QKLDerivedParserFactory* defaultFactory = nullptr;
    };

    virtual ~QKLDerivedParserFactory()
    {
        if (!m_data)
            return;
        if (m_data->defaultFactory == this)
            m_data->defaultFactory = nullptr;
        for (Factories* table : {&m_data->factories, &m_data->factoriesByType})
            std::erase_if(*table, [this](const auto& entry) { return entry.second == this; });
    }

    /// 0 with a new record, or -1 with `record` as it was.
    virtual int read(const QKLMessageIterator& at, Pointer& record) const = 0;
    /// -1 for a record that is not of this factory's class.
    virtual int write(QKLMessageIterator& at, const Base& record) const = 0;
    virtual void create(Pointer& record) const = 0;

    static const FactoryData& factoryData() { return *factoryInternalData(); }
    static const Factories& factories() { return factoryData().factories; }
    static const Factories& factoriesByType() { return factoryData().factoriesByType; }
    static const QKLDerivedParserFactory* defaultFactory() { return factoryData().defaultFactory; }

protected:
    static const std::shared_ptr<FactoryData>& factoryInternalData()
    {
        static const auto data = std::make_shared<FactoryData>();
        return data;
    }

    void addFactory(const QKLTypeTag& tag, const std::type_info& type, bool isDefault)
    {
        m_data = factoryInternalData();
        const bool tagIsNew = m_data->factories.emplace(tag.key(), this).second;
        const bool classIsNew = m_data->factoriesByType.emplace(type.name(), this).second;
        QKL_ASSERT(tagIsNew && classIsNew);
        if (isDefault) {
            QKL_ASSERT(!m_data->defaultFactory);
            m_data->defaultFactory = this;
        }
    }

private:
    std::shared_ptr<FactoryData> m_data;  ///< shared, since static factories are destroyed in any order
};

/// Keeps `Derived` registered for as long as it lives.
template <class Derived, class Base, class Key = Base, class Reader = typename Derived::Reader,
          class Writer = typename Derived::Writer>
class QKLDerivedParserFactoryT : public QKLDerivedParserFactory<Base, Key> {
public:
    explicit QKLDerivedParserFactoryT(bool isDefault)
    {
        this->addFactory(QKLTypeTag::of<Writer>(), typeid(Derived), isDefault);
    }

    int read(const QKLMessageIterator& at, boost::shared_ptr<Base>& record) const override
    {
        auto fresh = boost::make_shared<Derived>();
        if (at.getObject(*fresh, Reader()) != 0)
            return -1;
        record = std::move(fresh);
        return 0;
    }

    int write(QKLMessageIterator& at, const Base& record) const override
    {
        return QKLWriterPointerDataT<Derived, Writer>()(at, dynamic_cast<const Derived*>(&record));
    }

    void create(boost::shared_ptr<Base>& record) const override { record = boost::make_shared<Derived>(); }
};

/// Reads the record that the current element's tag names. An unknown tag fails, unless the default may stand in.
template <class Base, class Key = Base>
class QKLReaderDerived {
public:
    explicit QKLReaderDerived(bool useDefault = false) : m_useDefault(useDefault) {}

    int operator()(const QKLMessageIterator& at, boost::shared_ptr<Base>& record) const
    {
        using Factory = QKLDerivedParserFactory<Base, Key>;
        const auto found = Factory::factories().find(QKLTypeTag::at(at).key());
        if (found != Factory::factories().end())
            return found->second->read(at, record);
        return m_useDefault && Factory::defaultFactory() ? Factory::defaultFactory()->read(at, record) : -1;
    }

private:
    bool m_useDefault;
};

/// Writes a record, or one pointed to, with the factory of its class or else the default one; -1 without either.
template <class Base, class Key = Base>
struct QKLDerivedWrite : QKLWriterTraits {
    int operator()(QKLMessageIterator& at, const Base& record) const
    {
        using Factory = QKLDerivedParserFactory<Base, Key>;
        const auto found = Factory::factoriesByType().find(typeid(record).name());
        const Factory* factory = found != Factory::factoriesByType().end() ? found->second : Factory::defaultFactory();
        return factory ? factory->write(at, record) : -1;
    }

    template <class Pointer>
    int operator()(QKLMessageIterator& at,
                   const Pointer& record) const requires std::convertible_to<decltype(*record), const Base&>
    {
        return record ? (*this)(at, *record) : -1;
    }
};

/// Writes one record as a child.
template <class Base, class Policy = QKLDerivedWrite<Base>>
using QKLWriterDerived = QKLWriterIDT<Tag, Policy>;

/// Writes one child `id` for each record of a container.
template <class ID, class Base, class Policy = QKLDerivedWrite<Base>>
struct QKLWriterDerivedList : QKLWriterListT<QKLWriterIDT<ID, Policy>> {
    explicit QKLWriterDerivedList(ID id)
        : QKLWriterListT<QKLWriterIDT<ID, Policy>>(QKLWriterIDT<ID, Policy>(std::move(id)))
    {
    }
};

}  // namespace QKL
