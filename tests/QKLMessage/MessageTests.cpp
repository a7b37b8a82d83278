/*
 * Checks the message tree as seen through its cursors, then the header fields, clones, replies and
 * session ids, and last the ownership of messages and counted objects. Most tests parse a short
 * packet, change it through cursors or setters, and compare the XML that comes out. Cursors and
 * string views point into a message, so its holder has to live as long as they are used. Within
 * that time they stay usable while the tree grows and elements are removed, which several tests
 * put under load.
 */
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

#include <random>

using namespace QKL;
using namespace QKL::Test;
using namespace std::literals;
using testing::ElementsAre;

namespace {

QKLMessageHolder packetOf(const std::string& elements)
{
    return fromXml("<packet>" + elements + "</packet>");
}

std::string elementsOf(const QKLMessage& message)
{
    const std::string xml = toXml(message);
    // Cuts between the end of the first tag and the start of the last: "<packet><c/></packet>"
    // gives "<c/>". For "<packet/>" start is 9, the length of the text; the subtraction wraps
    // around, and substr() still returns an empty string.
    const std::size_t start = xml.find('>') + 1;
    return xml.substr(start, xml.rfind('<') - start);
}

}  // namespace

TEST(Cursor, IdsNamesAndPathsFindTheSameElements)
{
    for (int id = 1; id < 10'000; ++id) {
        // Ids without a name are skipped; for the others the way from id to name and back must end
        // at the same id.
        if (const std::string_view name = QKLDefaultMap::nameOf(Tag(id)); !name.empty()) {
            EXPECT_EQ(QKLDefaultMap::tagNamed(name), Tag(id)) << name;
        }
    }
    // An enum can be made from any of these numbers, so negative and huge ones must give an empty
    // name as well.
    for (const int none : {-1, 0, 1003, 2160, 1 << 30}) {
        EXPECT_EQ(QKLDefaultMap::nameOf(Tag(none)), "") << none;
        EXPECT_EQ(QKLDefaultMap::nameOf(Namespace(none)), "") << none;
    }
    EXPECT_EQ(QKLDefaultMap::nameOf(Tag::PrimaryAddress), "primary_address");
    EXPECT_EQ(QKLDefaultMap::nameOf(Namespace::System), "system");

    const auto message = packetOf("<dst><host>h</host></dst><data><x>1</x><y/><x>2</x></data>");
    const QKLMessageIterator data = message->body();
    // A leading slash starts at the root, wherever the cursor stands.
    EXPECT_EQ(data.value("/dst/host"), "h");
    EXPECT_EQ(message->root().child(1652)->value(Tag::Host), "h");
    EXPECT_THAT(message->root().values("data/x"), ElementsAre("1", "2"));
    EXPECT_EQ(data.child("/")->name(), "packet");
    // The element dst exists, but not below data, where a path without a leading slash begins.
    for (const char* missing : {"", "dst", "x/x", "/none/host"})
        EXPECT_FALSE(data.contains(missing)) << missing;
}

TEST(Cursor, OnePassFindsTheFirstChildOfEachID)
{
    const auto message = packetOf("<data/><target>a</target><data>2</data><x/><target>b</target><origin>o</origin>");
    // Leaves a removed element in front, which the pass has to skip in favour of the second data.
    message->root().child(Tag::Data)->remove();
    // Results come in the order of the ids asked for, not in that of the elements.
    const auto [target, data, origin, session] =
        message->root().firstOfEach({Tag::Target, Tag::Data, Tag::Origin, Tag::Session});
    EXPECT_EQ(target->value(), "a");
    EXPECT_EQ(data->value(), "2");
    EXPECT_EQ(origin->value(), "o");
    EXPECT_FALSE(session);
    EXPECT_THAT(message->root().values(Tag::Target), ElementsAre("a", "b"));
    EXPECT_EQ(message->destination(), "a");
}

TEST(Cursor, AMoveThatFailsStaysPut)
{
    const auto message = packetOf("<data><x>1</x><y/><x>2</x></data>");
    QKLMessageIterator at = message->root();
    EXPECT_EQ(at.toParent(), -1);
    EXPECT_EQ(at.remove(), -1);
    // The first step of this path would succeed. The next call finds data only if the cursor is
    // back at the root.
    EXPECT_EQ(at.toPath("data/none"), -1);
    ASSERT_EQ(at.toChild(Tag::Data), 0);
    ASSERT_EQ(at.firstChild(), 0);
    EXPECT_EQ(at.firstChild(), -1);
    // Goes past y, as only siblings of the given name count.
    ASSERT_EQ(at.nextChild("x"), 0);
    EXPECT_EQ(at.nextChild(), -1);
    EXPECT_EQ(at.value(), "2");
}

TEST(Cursor, NumbersConvertOnlyWhenTheyFit)
{
    const auto message = packetOf("<a> -12 </a><big>4294967296</big><text>12x</text><none/>");
    // Spaces around a number are accepted.
    QKLMessageIterator root = message->root();
    EXPECT_EQ(root.intValue("a"), -12);
    // This is 2 to the power of 32: it fits 64 bits, but the loop below expects it to be refused
    // as an int.
    EXPECT_EQ(root.int64Value("big"), 4294967296);
    for (const char* key : {"big", "text", "none", "missing"})
        EXPECT_FALSE(root.intValue(key)) << key;
    root.setInt(INT64_MIN, "a");
    EXPECT_EQ(root.value("a"), "-9223372036854775808");
}

TEST(Cursor, SettersOverwriteTheFirstChildOrAddOne)
{
    const auto message = packetOf("<a>1</a><a>2</a>");
    QKLMessageIterator root = message->root();
    root.setString("x", "a");
    // Creates src on the way to index. The append that follows finds that src and adds to it, so
    // only one is in the result.
    root.setInt(3, "src/index");
    root.append("/src/target", "t");
    // The namespace set by in() passes to the appended element and from there to its child.
    root.in(Namespace::Reply).append("ok").newEmptyChild("b");
    // An empty name names no child, so nothing is written.
    EXPECT_EQ(root.setString("lost", ""), -1);
    EXPECT_EQ(elementsOf(*message), R"(<a>x</a><a>2</a><src><index>3</index><target>t</target></src>)"
                                    R"(<ok ns="reply"><b ns="reply"/></ok>)");

    EXPECT_EQ(root.removeChild("a"), 0);
    // Two elements had this name and one call removed both, so the second call has nothing left.
    EXPECT_EQ(root.removeChild("a"), -1);
    EXPECT_EQ(root.removeChild({}), -1);
    EXPECT_EQ(root.children().count(), 2u);
}

TEST(Cursor, ChildrenStayInOrderUnderAnyAppendsAndRemovals)
{
    const auto message = makePacket();
    std::vector<QKLMessageIterator> cursors;
    // The plain model of the tree: entry i belongs to the cursor at index i, and both vectors
    // change together.
    std::vector<std::string> expected;
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(1);
    for (int step = 0; step < 2000; ++step) {
        if (cursors.empty() || random() % 2) {
            cursors.push_back(message->body().append("item", expected.emplace_back(std::to_string(step))));
        } else {
            const std::size_t index = random() % cursors.size();
            // The cursor was made up to 2000 steps earlier and must still stand on its own
            // element, however much was added or removed since.
            ASSERT_EQ(cursors[index].remove(), 0);
            cursors.erase(cursors.begin() + index);
            expected.erase(expected.begin() + index);
        }
        ASSERT_EQ(message->body().values("item"), expected);
    }
}

TEST(Cursor, OneLeftOnARemovedElementIsHarmless)
{
    const auto message = packetOf("<a><in/></a><b/><c/>");
    QKLMessageIterator stale = *message->root().child("a");
    message->root().removeChild("a");
    message->root().removeChild("b");
    // This goes into the detached subtree, so it succeeds without showing in the packet.
    stale.append("more").setString("x");
    // Removing twice fails. The call works on a copy, so stale itself cannot be moved by it.
    EXPECT_EQ(QKLMessageIterator(stale).remove(), -1);
    EXPECT_EQ(elementsOf(*message), "<c/>");
    // From the removed a the next sibling is c, because b has been removed too.
    ASSERT_EQ(stale.nextChild(), 0);
    EXPECT_EQ(stale.name(), "c");
}

TEST(Cursor, ViewsOutliveGrowthAndMayBeWrittenBack)
{
    const auto message = packetOf("<first>some text</first>");
    const std::string_view view = *message->root().value("first");
    const std::string_view name = message->root().firstElement()->name();
    for (int round = 0; round < 5000; ++round) {
        // Name and value are views into the message that is being extended, so they must stay
        // readable even when its storage has to grow during the call.
        message->body().append(name, *message->root().value("first"));
        message->root().setString(*message->root().value("first"), "first");
    }
    // Overwriting the value must not show through the view that was taken of the earlier one.
    message->root().setString("other", "first");
    EXPECT_EQ(view, "some text");
    EXPECT_EQ(message->body().values("first"), std::vector(5000, "some text"s));
}

TEST(Cursor, ASubtreeCanBeCopiedIntoItself)
{
    const auto message = packetOf(R"(<a ns="n" type="t">v<b/><c/></a>)");
    const QKLMessageIterator a = *message->root().child("a");
    // Source and destination overlap: b receives the children that a had before the call, itself
    // included, still empty. Copying what is being added as well would never end. The value v
    // stays behind, since only children are copied.
    a.child("b")->appendChildren(a);
    // This takes a whole, with namespace, type and value. The c inside the copy is empty, as it
    // was before the call.
    a.child("c")->appendCopy(a);
    EXPECT_EQ(elementsOf(*message),
              R"(<a ns="n" type="t">v<b><b/><c/></b><c><a ns="n" type="t">v<b><b/><c/></b><c/></a></c></a>)");
}

TEST(Cursor, ChildrenAreCopiedAlsoWhenTheTreeHasToGrow)
{
    const auto source = packetOf("<a/>");
    const auto message = packetOf("");
    for (int copies = 0; copies < 100; ++copies)
        message->root().appendChildren(source->root());
    EXPECT_EQ(message->root().children().count(), 100u);
}

TEST(Cursor, AnExportedSubtreeIsImportedAsTheLastChild)
{
    std::string bytes;
    ASSERT_EQ(packetOf(R"(<data><a ns="reply">1</a></data>)")->body().exportTree(bytes), 0);
    const auto message = packetOf("<x/>");
    // One byte is missing. The comparison below also shows that the failed import has left nothing
    // behind.
    EXPECT_EQ(message->root().importTree(bytes.substr(0, bytes.size() - 1)), -1);
    EXPECT_EQ(message->root().importTree(bytes), 0);
    EXPECT_EQ(elementsOf(*message), R"(<x/><data><a ns="reply">1</a></data>)");
}

TEST(Message, ACloneIsEqualAndIndependentWithOrWithoutWaste)
{
    for (const std::size_t waste : {0, 1 << 20}) {
        const std::string xml = R"(<packet id="7" timeout="3"><data><own ns="n" type="t">v</own></data></packet>)";
        QKLMessageHolder message = fromXml(xml);
        // Removing the element takes it out of the tree but leaves its bytes unused in the
        // message. The sizes tried are none and 1 MiB.
        message->root().append("gone", std::string(waste, 'x')).remove();
        message->setID("7");
        message->body().setString("v", "own");

        const QKLMessageHolder copy = copyOf(*message);
        message->body().setString("changed", "own");
        // The original goes first, so a copy that still pointed into it would be caught.
        message.reset();
        EXPECT_EQ(toXml(*copy), xml);

        // A value added now lies right behind the older ones: the waste has not come along.
        const std::string_view added = *copy->body().append("new", "v").value();
        EXPECT_LT(added.data() - copy->body().firstElement()->name().data(), 100);
    }
}

TEST(Message, APatternThatIsFilledInAgainAndAgainDoesNotGrow)
{
    const auto pattern = packetOf("<target>sample</target>");
    // Appends one byte and tells where it lies, which marks the end of the bytes in use. Each call
    // moves that end by one itself.
    const auto endOfBytes = [&] { return pattern->root().append(Tag::Value, "v").value()->data(); };
    // At 22 characters this id makes room for those of the loop, which have at most 9, and it has
    // to be set before the end is measured.
    pattern->setID("the longest of the ids");
    const char* const end = endOfBytes();

    QKLMessageHolder previous = copyOf(*pattern);
    for (int round = 0; round < 1000; ++round) {
        const std::string id = std::string(round % 7, 'x') + std::to_string(round);
        // Copied into a string, since a view would change along with the bytes it is meant to
        // check.
        const std::string previousID(previous->id());
        pattern->setID(id);
        pattern->setDestination("sample");
        // The pattern has just been refilled in place; a copy made earlier must not notice.
        ASSERT_EQ(previous->id(), previousID);
        previous = copyOf(*pattern);
        ASSERT_EQ(previous->id(), id);
    }
    // The one byte is the first call's own, so a thousand rounds have added none.
    EXPECT_EQ(endOfBytes(), end + 1);

    // The new id is part of the old one, so the bytes move onto themselves: "xxxxx999" becomes
    // "xxxx999".
    pattern->setID(pattern->id().substr(1));
    EXPECT_EQ(pattern->id(), "xxxx999");
    // Too long for the old place, it must go elsewhere and not run over the destination and value
    // stored near it.
    pattern->setID("an id that does not fit where the others were");
    EXPECT_EQ(pattern->destination(), "sample");
    EXPECT_EQ(pattern->root().value(Tag::Value), "v");
}

TEST(Message, UnsetHeaderFieldsAreToldFromZero)
{
    const QKLMessageHolder message(QKLMsgFactory::createNew());
    // Starts at 9 so that the 0 expected at the end can come only from the message.
    std::int64_t time = 9;
    std::string id;
    EXPECT_EQ(message->getTimestamp(time), -1);
    EXPECT_EQ(message->getID(id), -1);
    EXPECT_FALSE(message->timeoutLimit());
    EXPECT_EQ(toXml(*message), "<packet/>");

    message->setTimestamp(0);
    message->setTimeoutLimit(0);
    EXPECT_EQ(message->getTimestamp(time), 0);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(message->timeoutLimit(), 0);
}

TEST(Message, TargetsAreAddedOnceAndReplacedTogether)
{
    const auto message = packetOf("<target>a</target><data/><target>b</target>");
    // Already a target, so nothing is added.
    message->addSubscriptionName("b");
    message->addSubscriptionName("c");
    EXPECT_THAT(message->targets(), ElementsAre("a", "b", "c"));
    // The new destination is read from a target that this very call replaces, so it must outlast
    // the removal.
    message->setDestination(message->root().values(Tag::Target).back());
    EXPECT_THAT(message->targets(), ElementsAre("c"));
}

TEST(Message, AReplyGoesBackTheWayTheRequestCame)
{
    const struct {
        std::string src, dst;
    } cases[] = {
        {"", ""},
        {"<src><host>h</host></src>", ""},
        {"<src><target>client</target></src>", ""},
        {"<src><index>3</index><host>h</host></src><src><index>4</index></src>", "<dst><index>3</index></dst>"},
        {"<src><target>far</target><target>client</target></src>", "<dst><target>far</target></dst>"},
        {"<src><target>client</target><target>x</target></src>",
         "<dst><target>client</target><target>x</target></dst>"},
    };
    for (const auto& c : cases) {
        const auto request = fromXml(R"(<packet id="7" version="30003" flags="275" timeout="5" progress="1">)"
                                     "<origin>client</origin><target>op</target><security_token>t</security_token>"
                                     "<session>s</session><dst><host>h</host></dst><data><ask/></data>" +
                                     c.src + "</packet>");
        // Id and version are taken over, while session, token, timeout, progress and the request's
        // own dst and data are not.
        EXPECT_EQ(toXml(*makeReply(*request, "op")), R"(<packet id="7" version="30003" flags="16" priority="-6000">)"
                                                     "<origin>op</origin><target>client</target>" +
                                                         c.dst + "<data/></packet>");
    }
}

TEST(SessionID, CarriesItsTypeAndIsNeverRepeated)
{
    const QKLSessionID id = QKLSessionID::generate(QKLSessionID::PERMANENT);
    EXPECT_NE(id, QKLSessionID::generate(QKLSessionID::PERMANENT));

    const auto message = makePacket();
    QKLSessionID read;
    EXPECT_EQ(message->getSessionID(read), -1);
    message->setSessionID(id);
    ASSERT_EQ(message->getSessionID(read), 0);
    EXPECT_EQ(read.getType(), QKLSessionID::PERMANENT);
    // Broken in turn: nothing at all, no dash, nothing behind the dash, too few digits, and a
    // letter that is no hexadecimal digit. Each gives type 0 instead of a partly read one.
    for (const char* text : {"", "00010000", "00010000-", "10000-abcdef", "0001000g-a"})
        EXPECT_EQ(QKLSessionID(text).getType(), 0u) << text;
}

// The sanitizers see a message that is released twice or never.
TEST(MessageHolder, OwnsAMessageUntilItIsGivenUp)
{
    QKLMessageHolder first = packetOf("<a/>");
    // Resetting a holder to the message it already has must not release that message.
    first.reset(first.get());
    QKLMessageHolder second = packetOf("<b/>");
    // The message of second is released here, and that of first changes owner without being
    // released.
    second.reset(first.release());
    EXPECT_EQ(first.release(), nullptr);
    EXPECT_EQ(elementsOf(*second), "<a/>");
}

TEST(RefCounter, AnObjectWithTwoCountedBasesGoesWithItsLastReference)
{
    // Virtual inheritance gives the object one counter for both bases. With two, the count in Left
    // would reach zero while right still refers to the object.
    struct Left : virtual QKLRefCounter {};
    struct Right : virtual QKLRefCounter {};
    struct Both : Left, Right {
        explicit Both(int& deaths) : deaths(deaths) {}
        ~Both() override { ++deaths; }
        int& deaths;
    };

    // Declared before the references, since the destructor of the object writes to it.
    int deaths = 0;
    Ref<Left> left = makeRef<Both>(deaths);
    // The cast goes sideways from one base to the other, and the new reference counts in addition
    // to left.
    Ref<Right> right(dynamic_cast<Right*>(left.get()));
    left.reset();
    EXPECT_EQ(deaths, 0);
    right.reset();
    EXPECT_EQ(deaths, 1);
}
