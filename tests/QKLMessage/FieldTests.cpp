/*
 * Checks the readers and writers that carry C++ values into and out of message elements, and the
 * factories that choose a class for a record by its tag. A writer fills the element that
 * putObject() hands it; a reader fills the caller's variable and returns 0, or -1 when an element
 * is missing or does not convert. The small types at the top supply the namespaces, types and
 * classes for these cases. Factories take part only while they exist, so their scope matters in
 * the last two tests.
 */
#include "QKLCore/QKLGUID.h"
#include "QKLMessage/QKLDerivedParsers.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

#include <set>

using namespace QKL;
using namespace QKL::Test;
using namespace std::literals;
using testing::ElementsAre;
using testing::Pair;

namespace {

// The value goes into a child of the element handed in, which lets a test tell the attributes of
// that element from those of the child.
template <int Space, int Type>
struct PartWriter : QKLWriterTraits {
    static int getNSID() { return Space; }
    static int getTypeID() { return Type; }
    int operator()(QKLMessageIterator& at, int value) const { return at.setInt(value, "part"); }
};

// The size is the element's own value, so a record of size 7 reads <a>7</a>. Both functors pass on
// the result of the conversion, which is how text that is no number makes the whole record fail.
struct Shape {
    struct Reader {
        int operator()(const QKLMessageIterator& at, Shape& shape) const { return at.getInt(shape.size); }
    };
    struct Writer : QKLWriterTraits {
        static const char* getStrTypeID() { return "shape"; }
        int operator()(QKLMessageIterator& at, const Shape& shape) const { return at.setInt(shape.size); }
    };

    // Makes the class polymorphic, without which the dynamic_casts in the tests would not compile.
    virtual ~Shape() = default;

    int size = 1;
};

struct Circle : Shape {
    // Hides the text tag with an empty one and adds a numeric namespace and type. The call
    // operator is inherited and takes a Shape; Circle::Reader is likewise found in the base.
    struct Writer : Shape::Writer {
        static int getNSID() { return static_cast<int>(Namespace::System); }
        static int getTypeID() { return 120; }
        static const char* getStrTypeID() { return ""; }
    };
};

// No factory is made for this class, so a list has to write it through the default one, as a plain
// shape.
struct Unregistered : Shape {};

using Shapes = std::vector<boost::shared_ptr<Shape>>;

}  // namespace

TEST(Fields, PutReplacesTheFirstChildOrWritesInPlace)
{
    const QKLMessageHolder message = fromXml("<packet><name><old/></name><name>kept</name><data/></packet>");
    EXPECT_EQ(message->root().putObject("new"s, QKLStringWriter(), Tag::Name), 0);
    EXPECT_EQ(message->body().putObject("here"s, QKLStringWriter()), 0);
    // The first name is gone together with its child, and the new one stands last instead of in
    // the old place. The second name is untouched.
    EXPECT_EQ(toXml(*message), "<packet><name>kept</name><data>here</data><name>new</name></packet>");
}

TEST(Fields, AWritersNamespaceAndTypeHoldOnlyForWhatItCreates)
{
    const QKLMessageHolder message = fromXml("<packet><data/></packet>");
    QKLMessageIterator at = message->body();
    at.putObject(1, PartWriter<0, 50>(), "plain");
    at.putObject(2, PartWriter<297, 100>(), "spaced");
    // Without a name the data element itself is the target, so namespace and type go to the new
    // part. Type 100 left no attribute above; 101 does.
    at.putObject(3, PartWriter<297, 101>());
    // No namespace may be left over from the writers before.
    at.putObject("4"s, QKLWriterIDT(QKLStringWriter(), "after"s, "own"s));
    EXPECT_EQ(toXml(*message),
              R"(<packet><data><plain><part>1</part></plain><spaced><part ns="reply">2</part></spaced>)"
              R"(<part ns="reply" type="101">3</part><after type="own">4</after></data></packet>)");
}

TEST(Fields, ReadingAtAPathLeavesTheCursorWhereItStarted)
{
    const QKLMessageHolder message = fromXml("<packet><data><a><b><c>5</c></b></a></data></packet>");
    QKLMessageIterator at = message->body();
    int value = 0;
    EXPECT_EQ(QKLReaderIDT(QKLIntReader(), "a/b/c"s, true)(at, value), 0);
    EXPECT_EQ(at.tag(), Tag::Data);

    EXPECT_EQ(QKLReaderIDT(QKLIntReader(), "a/x"s, false)(at, value), 0);
    EXPECT_EQ(QKLReaderIDT(QKLIntReader(), "a/x"s, true)(at, value), -1);
    // Optional excuses a missing element, not one whose value does not convert.
    EXPECT_EQ(QKLReaderIDT(QKLIntReader(), "a/b"s, false)(at, value), -1) << "there, but no number";
    EXPECT_EQ(at.getObject(value, QKLIntReader(), Tag::Name), -1);
    // None of the failed reads has touched the result of the first.
    EXPECT_EQ(value, 5);
}

TEST(Fields, ListsAreReadUpToTheFirstBadItem)
{
    const QKLMessageHolder message = makePacket();
    const QKLWriterListT writer(QKLWriterIDT<Tag, QKLStringWriter>{Tag::Argument});
    ASSERT_EQ(message->root().putObject(std::vector{"2"s, "1"s, "x"s, "1"s}, writer, Tag::Arguments), 0);

    std::vector<int> numbers;
    const auto readNumbers = [&](Tag item, bool mandatory) {
        const QKLReaderListT<Tag, QKLReaderListDataT<QKLIntReader>> reader(item, mandatory);
        return message->root().getObject(numbers, reader, Tag::Arguments);
    };
    // No item has this name, which is an error only for a mandatory list.
    EXPECT_EQ(readNumbers(Tag::Name, false), 0);
    EXPECT_EQ(readNumbers(Tag::Name, true), -1);
    EXPECT_EQ(readNumbers(Tag::Argument, false), -1);
    // Reading stops at "x": the items before it are kept, and the "1" behind it is not reached.
    EXPECT_THAT(numbers, ElementsAre(2, 1));

    std::set<std::string> texts;
    const QKLReaderListT<Tag, QKLReaderSetDataT<QKLStringReader>> reader(Tag::Argument, true);
    EXPECT_EQ(message->root().getObject(texts, reader, Tag::Arguments), 0);
    EXPECT_THAT(texts, ElementsAre("1", "2", "x"));

    // This child has another name, so only the reader that takes children of every name finds it.
    message->root().setString("y", "arguments/other");
    const QKLReaderListAllT<QKLReaderSetDataT<QKLStringReader>> all(true);
    EXPECT_EQ(message->root().getObject(texts, all, Tag::Arguments), 0);
    EXPECT_THAT(texts, ElementsAre("1", "2", "x", "y"));
    EXPECT_EQ(message->body().getObject(texts, all), -1);
}

TEST(Fields, EachPairStartsOutEmpty)
{
    const QKLMessageHolder message = fromXml("<packet><variable><name>A</name><value>1</value></variable>"
                                             "<variable><name>B</name></variable><variable/></packet>");
    const QKLReaderPairItemT pair(QKLReaderIDT(QKLStringReader(), Tag::Name, true),
                                  QKLReaderIDT(QKLStringReader(), Tag::Value, false));
    std::vector<std::pair<std::string, std::string>> pairs;
    EXPECT_EQ(message->root().getObject(pairs, QKLReaderListT(Tag::Variable, true, QKLReaderListDataT(pair))), -1);
    // B shows an empty value and not the "1" of the pair before it. The third variable has no
    // name, which is mandatory, so the list fails but keeps two pairs.
    EXPECT_THAT(pairs, ElementsAre(Pair("A", "1"), Pair("B", "")));
}

TEST(Fields, OnlyAnIdentifierReadsAsAGUID)
{
    const QKLMessageHolder message = fromXml("<packet><host>master</host></packet>");
    EXPECT_FALSE(message->root().get<QKLGUID>(Tag::Host));
    // The default GUID has to come back as a value too, and not be mistaken for a failed read.
    for (const QKLGUID& id : {QKLGUID::generate(), QKLGUID()}) {
        message->root().put(id, Tag::Host);
        EXPECT_EQ(message->root().get<QKLGUID>(Tag::Host), id);
    }
}

TEST(DerivedParsers, RecordsComeBackAsTheirOwnClass)
{
    const QKLDerivedParserFactoryT<Shape, Shape> shapeFactory(true);
    const QKLDerivedParserFactoryT<Circle, Shape> circleFactory(false);
    const Shapes written = {boost::make_shared<Circle>(), boost::make_shared<Unregistered>()};
    const QKLMessageHolder message = fromXml("<packet/>");
    ASSERT_EQ(message->root().putObject(written, QKLWriterDerivedList<Tag, Shape>(Tag::Realm)), 0);
    EXPECT_EQ(toXml(*message),
              R"(<packet><realm ns="system" type="120">1</realm><realm type="shape">1</realm></packet>)");

    Shapes read;
    const QKLReaderListT reader(Tag::Realm, true, QKLReaderListDataT(QKLReaderDerived<Shape>()));
    ASSERT_EQ(fromXml(toXml(*message))->root().getObject(read, reader), 0);
    EXPECT_TRUE(dynamic_cast<Circle*>(read.at(0).get()));
    EXPECT_FALSE(dynamic_cast<Circle*>(read.at(1).get()));

    QKLMessageIterator at = message->body();
    // A plain Shape is no Circle, so this factory refuses to write it.
    EXPECT_EQ(circleFactory.write(at, Shape()), -1);
}

TEST(DerivedParsers, AnUnknownTagNeedsADefaultThatMayStandIn)
{
    const QKLMessageHolder message = fromXml(R"(<packet><a type="other">7</a><bad type="shape">x</bad></packet>)");
    QKLMessageIterator at = message->root();
    boost::shared_ptr<Shape> shape;
    {
        // The block ends the factory's life before the last checks.
        const QKLDerivedParserFactoryT<Shape, Shape> factory(true);
        EXPECT_EQ(at.getObject(shape, QKLReaderDerived<Shape>(false), "a"), -1);
        EXPECT_EQ(at.getObject(shape, QKLReaderDerived<Shape>(true), "bad"), -1);
        // A record that was recognized but could not be read leaves the pointer empty.
        EXPECT_FALSE(shape);
        ASSERT_EQ(at.getObject(shape, QKLReaderDerived<Shape>(true), "a"), 0);
        EXPECT_EQ(shape->size, 7);
        // The statement runs in a child process, so the factories here are unaffected. The extra
        // parentheses keep the comma between the template arguments from splitting the macro's
        // argument.
        EXPECT_DEATH((QKLDerivedParserFactoryT<Circle, Shape>(true)), "defaultFactory");
    }
    // With the factory gone there is no default left to stand in. Writing a single record answers
    // -1, writing a list with it answers 1.
    EXPECT_EQ(at.getObject(shape, QKLReaderDerived<Shape>(true), "a"), -1);
    EXPECT_EQ(at.putObject(*shape, QKLWriterDerived<Shape>(Tag::Realm)), -1);
    EXPECT_EQ(at.putObject(Shapes{shape}, QKLWriterDerivedList<Tag, Shape>(Tag::Realm)), 1);
}
