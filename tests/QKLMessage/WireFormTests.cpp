/*
 * Checks how a message is written to bytes and read back, as XML text that ends in a NUL and as a
 * MessagePack list behind a five-byte frame. Some tests compare exact bytes, others send values
 * through both forms and a file, and others feed in broken packets and look at the reason given.
 * Reading answers with an empty holder when it refuses, so a result is tested before it is used.
 * The last tests cover the scanner, which finds the end of a packet in bytes that arrive piece by
 * piece.
 */
#include "QKLCommon/QKLFiles.h"
#include "QKLMessage/QKLPacketScanner.h"
#include "QKLMessage/QKLPackets.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>

using namespace QKL;
using namespace QKL::Test;
using namespace std::literals;
using testing::HasSubstr;

namespace {

// The holder is empty when the bytes are refused; the reason is then in getErrorMessage().
QKLMessageHolder read(std::string_view bytes)
{
    return QKLMessageHolder(QKLMsgFactory::createNew(bytes.data(), bytes.size()));
}

std::string bytesOf(const QKLMessage& message, WireForm form = WireForm::Binary)
{
    std::string bytes;
    message.serialize(bytes, form);
    return bytes;
}

std::string framed(const std::string& payload)
{
    // The size goes out with its highest byte first and does not count the five bytes of the
    // frame. A payload of 300 bytes, 0x012C, starts with C1 00 00 01 2C.
    const std::size_t size = payload.size();
    return std::string{'\xC1', char(size >> 24), char(size >> 16), char(size >> 8), char(size)} + payload;
}

/// A binary packet without header fields around a MessagePack list of elements.
std::string binaryWith(const std::string& elements)
{
    // 9B opens a list of eleven slots: ten header fields, all nil here, and the elements. With the
    // frame that puts the elements at byte 16, counted from 0.
    return framed("\x9B" + std::string(10, '\xC0') + elements);
}

std::string repeated(const std::string& text, std::size_t count)
{
    std::string result;
    while (count-- > 0)
        result += text;
    return result;
}

/// The message after a trip through each wire form and through a file.
std::vector<QKLMessageHolder> afterEveryForm(const QKLMessage& message)
{
    std::vector<QKLMessageHolder> copies;
    copies.push_back(read(bytesOf(message, WireForm::Binary)));
    copies.push_back(read(bytesOf(message, WireForm::Text)));
    TemporaryFolder folder;
    message.saveFile(folder / "file");
    // A file holds the body alone, so this copy has a fresh header, and callers should compare
    // only what is below data.
    EXPECT_EQ(copies.emplace_back(makePacket())->loadFile(folder / "file"), 0) << getErrorMessage();
    return copies;
}

}  // namespace

TEST(WireForms, BothFormsAreWrittenAsPeersExpectThem)
{
    QKLMessageHolder message = makePacket();
    message->setRootName("packet");
    message->setID("7");
    message->setType(2);
    message->setPriority(-3);
    message->setTimestamp(5'000'000'000);
    message->setTimeout(6);
    message->setTimeoutLimit(7);
    message->setReportProgress(true);
    message->setLogging(false);
    message->setDestination("t");
    QKLMessageIterator command = addSystemCommand(*message, "do");
    command.setCurrentType("T");
    // Without this the three values would take over the system namespace from the command.
    command = command.in(Namespace::None);
    command.setInt(-1, "i");
    command.setDouble(0.5, "f");
    // One NUL byte, which XML cannot hold; the text form writes it as base64 and the binary form
    // as a run of one byte.
    command.setBinary("\0"sv, "b");

    const std::string xml = R"(<packet id="7" version="40500" flags="2" priority="-3" time="5000000000" timeout="6" )"
                            R"(timeout_limit="7" progress="1" log="0"><target>t</target><data><system ns="system">)"
                            R"(<do ns="system" type="T"><i>-1</i><f>0.5</f><b encoding="base64">AA==</b></do>)"
                            R"(</system></data></packet>)";
    // An element is a list of name, value, children, namespace and type, cut off after the last
    // slot in use: target takes two, data three, the command five. Names with an id go out as that
    // number, others as text. The literals are split where the next character is a hexadecimal
    // digit, as "\xA1" followed by "7" would otherwise be read as one escape.
    const std::string binary = framed("\x9B\xA1"
                                      "7\xCD\x9E\x34\x02\xFD\xCF\0\0\0\x01\x2A\x05\xF2\0\x06\x07\xC3\xC2\xA6packet"
                                      "\x92\x92\xCD\x05\x79\xA1t\x93\xCD\x05\x1B\xC0\x91\x95\xCD\x04\x14\xC0\x91"
                                      "\x95\xA2"
                                      "do\xC0\x93\x92\xA1i\xFF\x92\xA1"
                                      "f\xCB\x3F\xE0\0\0\0\0\0\0"
                                      "\x92\xA1"
                                      "b\xC4\x01\0\xCD\x01\x2A\xA1T\xCD\x01\x2A\xC0"s);
    EXPECT_EQ(toXml(*message), xml);
    EXPECT_EQ(bytesOf(*message), binary);
    EXPECT_EQ(toXml(*fromXml(xml)), xml);
    EXPECT_EQ(bytesOf(*read(binary)), binary);

    std::string buffer(binary.size(), '-');
    // One byte short on purpose. The failed call stores the size it needs, and the second call
    // succeeds with the same variable.
    std::size_t size = buffer.size() - 1;
    EXPECT_EQ(message->toBinary(buffer.data(), size), QKLMessage::BUFFER_TOO_SMALL);
    EXPECT_EQ(message->toBinary(buffer.data(), size), 0);
    EXPECT_EQ(buffer, binary);
}

/// Each number, text, run of bytes and list takes the smallest form that MessagePack has for it.
TEST(WireForms, BinaryItemsTakeTheirSmallestForm)
{
    using Add = std::function<void(QKLMessageIterator)>;
    const auto number = [](std::int64_t value) -> Add {
        // Captured by value, because the function is called long after the parameter is gone.
        return [value](QKLMessageIterator at) { at.setInt(value, "v"); };
    };
    const auto text = [](std::size_t size) -> Add {
        return [size](QKLMessageIterator at) { at.append("v", std::string(size, 'x')); };
    };
    const auto bytes = [](std::size_t size) -> Add {
        return [size](QKLMessageIterator at) { at.setBinary(std::string(size, 'x'), "v"); };
    };
    const auto children = [](std::size_t count) -> Add {
        return [count](QKLMessageIterator at) {
            // Children are added to v itself, whose own value stays unset, so their list follows a
            // nil.
            QKLMessageIterator parent = at.append("v");
            for (std::size_t added = 0; added < count; ++added)
                parent.append("c");
        };
    };
    const auto xs = [](std::size_t size) { return std::string(size, 'x'); };
    // Two slots, the name c and a nil. One child is enough to show that the list starts right
    // behind its head.
    const std::string firstChild = "\x92\xA1"
                                   "c\xC0";
    // The cases stand in pairs around each change of form: 255 is CC FF and 256 is CD 01 00, -32
    // fits in the single byte E0 and -33 needs D0 DF. Literals with a NUL in them carry the suffix
    // s, without which they would end there.
    const struct {
        Add add;
        std::string written;  ///< what follows the element's name
    } cases[] = {
        {number(0), "\0"s},
        {number(127), "\x7F"},
        {number(128), "\xCC\x80"},
        {number(255), "\xCC\xFF"},
        {number(256), "\xCD\x01\0"s},
        {number(65535), "\xCD\xFF\xFF"},
        {number(65536), "\xCE\0\x01\0\0"s},
        {number(4294967295), "\xCE\xFF\xFF\xFF\xFF"},
        {number(4294967296), "\xCF\0\0\0\x01\0\0\0\0"s},
        {number(std::numeric_limits<std::int64_t>::max()), "\xCF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
        {number(-32), "\xE0"},
        {number(-33), "\xD0\xDF"},
        {number(-128), "\xD0\x80"},
        {number(-129), "\xD1\xFF\x7F"},
        {number(-32768), "\xD1\x80\0"s},
        {number(-32769), "\xD2\xFF\xFF\x7F\xFF"},
        {number(-2147483648), "\xD2\x80\0\0\0"s},
        {number(-2147483649), "\xD3\xFF\xFF\xFF\xFF\x7F\xFF\xFF\xFF"},
        {number(std::numeric_limits<std::int64_t>::min()), "\xD3\x80\0\0\0\0\0\0\0"s},
        {text(0), "\xA0"},
        {text(31), "\xBF" + xs(31)},
        {text(32), "\xD9\x20" + xs(32)},
        {text(255), "\xD9\xFF" + xs(255)},
        {text(256), "\xDA\x01\0"s + xs(256)},
        {text(65535), "\xDA\xFF\xFF" + xs(65535)},
        {text(65536), "\xDB\0\x01\0\0"s + xs(65536)},
        {bytes(0), "\xC4\0"s},
        {bytes(255), "\xC4\xFF" + xs(255)},
        {bytes(256), "\xC5\x01\0"s + xs(256)},
        {bytes(65536), "\xC6\0\x01\0\0"s + xs(65536)},
        {children(15), "\xC0\x9F" + firstChild},
        {children(16), "\xC0\xDC\0\x10"s + firstChild},
        {children(65535), "\xC0\xDC\xFF\xFF" + firstChild},
        {children(65536), "\xC0\xDD\0\x01\0\0"s + firstChild},
    };
    for (const auto& c : cases) {
        QKLMessageHolder message = makePacket();
        c.add(message->body());
        const std::string written = bytesOf(*message);
        // The name is part of the pattern, so the item is looked for right behind it.
        EXPECT_NE(written.find("\xA1v" + c.written), std::string::npos)
            << testing::PrintToString(c.written.substr(0, 12));
        EXPECT_EQ(written.size(), message->binarySize());
    }
}

TEST(WireForms, AnyValueSurvivesAloneAndBesideChildren)
{
    // Besides white space and markup these are characters and bytes that XML cannot hold: NUL,
    // escape, U+FFFF, a surrogate, and sequences that are overlong, cut short or not UTF-8 at all.
    const std::string values[] = {
        "",    " ",     "\n",      " \n\t ", "\n a\n b\n", "a\r\nb",       "<&>\"']]>",    "&amp;",
        "é€𝄞", "a\0b"s, "\x1B[0m", "\xFF",   "\xC0\x80",   "\xED\xA0\x80", "\xEF\xBF\xBF", "\xE2\x82"};
    for (const std::string& value : values) {
        QKLMessageHolder message = makePacket();
        message->body().append("leaf", value);
        // Beside a child a value is harder to keep, as the white space that indents the child must
        // not be mixed into it.
        message->body().append("branch", value).append("child");
        for (const QKLMessageHolder& copy : afterEveryForm(*message)) {
            ASSERT_TRUE(copy) << value;
            EXPECT_EQ(valueAt(*copy, "/data/leaf"), value);
            EXPECT_EQ(valueAt(*copy, "/data/branch"), value);
            EXPECT_TRUE(copy->root().contains("/data/branch/child"));
        }
    }
}

TEST(WireForms, NumbersKeepTheirTextInEveryForm)
{
    // A double can travel as a binary number, as 0.5 does, and the reader must then arrive at the
    // same text. As an integer -0.0 would lose its sign, and 1e19 is beyond 64 bits with a sign.
    const double numbers[] = {0.5, -0.0, 1.0, 1e19, -1e18, 1e300, 3.25e-7};
    for (const double number : numbers) {
        QKLMessageHolder message = makePacket();
        message->body().setDouble(number, "f");
        const std::string text(valueAt(*message, "/data/f"));
        for (const QKLMessageHolder& copy : afterEveryForm(*message)) {
            ASSERT_TRUE(copy) << text;
            EXPECT_EQ(valueAt(*copy, "/data/f"), text);
        }
    }
}

TEST(WireForms, BinaryPacketIsNeverLargerThanItsBound)
{
    // Small elements, whose heads weigh most.
    QKLMessageHolder full = makePacket();
    // Beyond 255 bytes a text needs a head of three bytes. The fields that follow are near the
    // ends of their ranges, where numbers take the most room.
    full->setID(std::string(300, 'i'));
    full->setPriority(-2147483647);
    full->setVersion(2147483647);
    full->setTimestamp(-9223372036854775807);
    full->setTimeout(-2147483647);
    full->setTimeoutLimit(2147483647);
    full->setLogging(true);
    const struct {
        const char* name;
        std::function<void(QKLMessageIterator)> add;
    } elements[] = {
        {"empty", [](QKLMessageIterator) {}},
        {"floats", [](QKLMessageIterator at) { at.append(Tag::Data).setDouble(0.5); }},
        {"numbers", [](QKLMessageIterator at) { at.append(Tag::Data).setInt(-9223372036854775807); }},
        {"typed",
         [](QKLMessageIterator at) { at.in(Namespace::SessionManager).append(Tag::Data).setCurrentType("t"); }},
        {"named", [](QKLMessageIterator at) { at.append("n").append(Tag::Data); }},
        {"spelled",  // one cursor gives each element that it appends a namespace that has no id
         [](QKLMessageIterator at) {
             at.setNSID(std::string(40, 's'));
             for (int count = 0; count < 8; ++count)
                 at.append(Tag::Data);
         }},
    };
    for (const auto& element : elements) {
        // Each case starts from the same full header, so the elements of one do not add to the
        // next.
        QKLMessageHolder message = copyOf(*full);
        for (int count = 0; count < 1000; ++count)
            element.add(message->body());
        // The bound may be too high but never too low; the size below has to be exact.
        ASSERT_GE(message->binarySizeBound(), message->binarySize()) << element.name;
        EXPECT_EQ(bytesOf(*message).size(), message->binarySize()) << element.name;
    }
}

TEST(WireForms, OddNamesAndAttributesSurvive)
{
    // A name that looks like an escape, such as "_x41_", has to come back as those five characters
    // and not as a letter. The one after it lacks the closing underscore.
    for (const std::string& name : {"1st"s, "a b"s, "a><b"s, "x:y"s, "_x41_"s, "_x41 "s, "é"s, "\xFF\0"s}) {
        QKLMessageHolder message = makePacket();
        // An XML parser turns a plain tab or line break in an attribute into a space, so these
        // survive only if they are written as references.
        message->body().append(name, "v").setCurrentType(" a\"\n\t<&");
        for (const QKLMessageHolder& copy : afterEveryForm(*message)) {
            ASSERT_TRUE(copy) << name;
            const QKLMessageIterator element = *copy->body().firstElement();
            EXPECT_EQ(element.name(), name);
            EXPECT_EQ(element.typeName(), " a\"\n\t<&");
        }
    }
}

TEST(WireForms, HandWrittenPacketsAreRead)
{
    const auto message = fromXml("\n<?xml version='1.0'?><!-- note -->\n<packet id='a&amp;b' log='true'>\n <data>\n"
                                 "  <a>x&#xE9;&#8364;&#x1D11E;<![CDATA[<&amp;]]></a>\n"
                                 "  <b encoding='base64'>aG\n k=</b>\n </data>\n</packet>\n");
    // White space between the elements has vanished, and so has the one inside the base64 text,
    // where "aGk=" is "hi". In the CDATA section "&amp;" is five plain characters, so its
    // ampersand is escaped again.
    EXPECT_EQ(toXml(*message),
              R"(<packet id="a&amp;b" log="1"><data><a>xé€𝄞&lt;&amp;amp;</a><b>hi</b></data></packet>)");

    // An id may come as a number, and a key that has an id as its name.
    const auto binary =
        read(framed("\x9B\x07" + std::string(9, '\xC0') + "\x91\x92\xA6target\xCF" + std::string(8, '\xFF')));
    EXPECT_EQ(binary->id(), "7");
    // All 64 bits are set, so the number has to be taken as unsigned.
    EXPECT_EQ(binary->destination(), "18446744073709551615");
}

TEST(WireForms, WhatCannotBeReadIsRefusedWithAReason)
{
    const std::string nils(10, '\xC0');
    // Texts carry their closing NUL, so they are refused for their content; "<packet/>" alone
    // lacks it. The binary ones announce more than they hold, put the wrong kind of item in a
    // slot, or have bytes left over. Lengths of four billion must be refused before room is made
    // for them.
    const std::string refused[] = {
        "",
        "junk\0"s,
        "<packet/>",
        "<packet>\0"s,
        "<packets/>\0"s,
        "<packet/><packet/>\0"s,
        "<packet/>tail\0"s,
        "<packet>text</packet>\0"s,
        "<packet><a></b></packet>\0"s,
        "<?xml version='1.0'?><!DOCTYPE p><packet/>\0"s,
        "<packet flags='x'/>\0"s,
        "<packet timeout='4294967296'/>\0"s,
        "<packet><a>x&#0;y</a></packet>\0"s,
        "<packet><a>&what;</a></packet>\0"s,
        "<packet><a>\xFF</a></packet>\0"s,
        "<packet><a_x2f_b/></packet>\0"s,
        "<packet><a encoding='hex'>00</a></packet>\0"s,
        "<packet><a encoding='base64'>a=b=</a></packet>\0"s,
        "<packet><a encoding='base64'>abc</a></packet>\0"s,
        framed(""),
        framed("\xC0"),
        framed("\x90"),
        framed("\x9B" + nils),
        binaryWith("\x90\xC0"),
        framed("\x9B\xA1\x01" + nils.substr(1) + "\x90"),  // an id that XML cannot hold
        binaryWith("\xDD\xFF\xFF\xFF\xFF"),                // four billion elements
        binaryWith("\x91\x92\xA1x\xDB\xFF\xFF\xFF\xFF"),   // a value of 4 GiB
        binaryWith("\x91\xC0"),
        binaryWith("\x91\x91\xA1x"),
        binaryWith("\x91\x94\xA1x\xC0\x90\xC0"),
        binaryWith("\x91\x92\xC0\xC0"),
        binaryWith("\x91\x92\xA0\xC0"),
        binaryWith("\x91\x92\xA2/x\xC0"),
        binaryWith("\x91\x92\x05\xC0"),  // no such id
        binaryWith("\x91\x92\xA1x\x90"),
        binaryWith("\x91\x92\xA1x\x80"),
        binaryWith("\x91\x92\xA1x\xC3"),
    };
    for (const std::string& bytes : refused) {
        // Clears the reason of the round before, which would otherwise satisfy the last check.
        setErrorText("");
        EXPECT_FALSE(read(bytes)) << testing::PrintToString(bytes);
        EXPECT_NE(getErrorMessage(), "") << testing::PrintToString(bytes);
    }
}

/// Wherever in a long id a character stands, it is read only when XML can hold that character.
TEST(WireForms, AnIdIsReadWhenXmlCanHoldEachOfItsCharacters)
{
    // Nine instead of ten, because the id takes the first of the header slots.
    const std::string nils(9, '\xC0');
    const std::string plain = "0123456789abcdef-~ 1";  // two words of eight and a rest
    const std::pair<std::string, bool> characters[] = {
        {"\x01", false},         {"\x1F", false}, {"\x80", false}, {"\xFF", false},
        {"\xED\xA0\x80", false}, {"\t", true},    {"\x7F", true},  {"é", true}};
    for (std::size_t at = 0; at < plain.size(); ++at) {
        for (const auto& [character, canHold] : characters) {
            // One character is replaced by up to three bytes, so the id grows to at most 22. At
            // position 7 the two bytes of "é" lie on both sides of the border between the first
            // two words.
            const std::string id = plain.substr(0, at) + character + plain.substr(at + 1);
            // D9 announces a text whose length is in the next byte.
            const auto message = read(framed("\x9B\xD9" + std::string(1, char(id.size())) + id + nils + "\x90"));
            EXPECT_EQ(bool(message), canHold) << testing::PrintToString(id);
            // For a refused packet the id is compared with itself, which always holds.
            EXPECT_EQ(message ? message->id() : id, id);
        }
    }
}

/// A refused item is blamed on its last byte; bytes that run out, or come after the packet, where they do.
TEST(WireForms, ARefusedBinaryPacketNamesTheByteAtFault)
{
    // Bytes are counted from 0, and the elements begin at 16. In 91 C0 the nil is byte 17. When a
    // value announces three bytes and two follow, its head takes bytes 20 and 21, and the place
    // named is 22, where the missing text should begin.
    const struct {
        std::string bytes;
        int near;
    } cases[] = {
        {framed(""), 5},
        {binaryWith("\x91\xC0"s), 17},                           // nil for an element
        {binaryWith("\x91\xDC\x00\x04"s), 19},                   // an element of four slots
        {binaryWith("\x91\x92\x05\xC0"s), 18},                   // no such id
        {binaryWith("\x91\x92\xA0\xC0"s), 18},                   // an empty name
        {binaryWith("\x91\x92\xA2/x\xC0"s), 20},                 // a name that is no name
        {binaryWith("\x91\x92\xA1x\xC1"s), 20},                  // the byte that is never used
        {binaryWith("\x91\x92\xA1x\x80"s), 20},                  // a map
        {binaryWith("\x91\x92\xA1x\xDE\x00\x01"s), 22},          // a larger map
        {binaryWith("\x91\x92\xA1x\xD5\x01\x02\x03"s), 23},      // an extension
        {binaryWith("\x91\x92\xA1x\xC7\x02\x01\x02\x03"s), 24},  // a larger one
        {binaryWith("\x91\x92\xA1x\xC7\x02\x01"s), 22},          // which ends too soon
        {binaryWith("\x91\x92\xA1x\xCE\x00"s), 21},              // a number that ends too soon
        {binaryWith("\x91\x92\xA1x\xD9\x03xy"s), 22},            // a value that does
        {binaryWith("\x91\x92\xA1x"s), 20},                      // a packet that does
        {binaryWith("\x90\xC0"s), 17},                           // a byte after the packet
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(read(c.bytes)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(getErrorMessage(), "Malformed binary packet near byte " + std::to_string(c.near))
            << testing::PrintToString(c.bytes);
    }
}

TEST(WireForms, DepthAndSizeAreLimited)
{
    // 64 levels are allowed and 65 are not. The third depth would exhaust the stack if the reader
    // called itself for each level before checking.
    for (const std::size_t depth : {64, 65, 100'000}) {
        const std::string text = "<packet>" + repeated("<a>", depth) + repeated("</a>", depth) + "</packet>\0"s;
        EXPECT_EQ(bool(read(text)), depth == 64);
        // Each repetition opens a list with one element whose third slot is the next list; the
        // empty list ends the innermost. Nothing needs closing, as the lengths stand in front.
        EXPECT_EQ(bool(read(binaryWith(repeated("\x91\x93\xA1x\xC0", depth) + "\x90"))), depth == 64);
    }
    // Speaks for the last packet read, the deepest binary one.
    EXPECT_THAT(getErrorMessage(), HasSubstr("nested"));

    QKLMessageHolder message = makePacket();
    message->body().setBinary(std::string(MAX_PACKET_SIZE / 2, 'x'));
    // Everything that is not content. It is measured with a large value because the head of a
    // short one would be smaller, and the next value would then miss the limit.
    const std::size_t overhead = message->binarySize() - MAX_PACKET_SIZE / 2;
    message->body().setBinary(std::string(MAX_PACKET_SIZE - overhead, 'x'));
    EXPECT_TRUE(read(bytesOf(*message)));
    // The id slot grows from a nil of one byte to two bytes, which puts the packet one byte over
    // the limit.
    message->setID("1");
    EXPECT_FALSE(read(bytesOf(*message)));
}

TEST(WireForms, LogTextHidesSecretsAndPacketsDoNot)
{
    const std::string xml = "<packet><data><login><name>s1</name></login><c><password>s2</password></c>"
                            "<login_record>s3</login_record></data></packet>";
    EXPECT_EQ(toXml(*fromXml(xml)), xml);
    // A hidden element is replaced as a whole: the name inside login does not show either.
    EXPECT_EQ(fromXml(xml)->text(),
              "<packet>\n  <data>\n    <login>***</login>\n    <c>\n      <password>***</password>\n"
              "    </c>\n    <login_record>***</login_record>\n  </data>\n</packet>");
}

TEST(MessageFiles, HoldTheBodyAloneAndIgnoreIndentation)
{
    TemporaryFolder folder;
    QKLMessageHolder message = fromXml("<packet id='1'><target>old</target></packet>");
    // Has a byte order mark, Windows line ends and indentation. White space with line breaks
    // around 80 is dropped, while the single spaces around the password belong to it.
    const std::string file =
        "\xEF\xBB\xBF<data>\r\n <port>\n  80\n </port>\n <none>\n </none>\n <password> p </password>\n</data>";
    ASSERT_EQ(message->loadFile(folder.write("in", file)), 0) << getErrorMessage();
    const std::string loaded = R"(<packet id="1"><data><port>80</port><none/><password> p </password></data></packet>)";
    // The id in the header stays, but the old target is gone with the rest of the content.
    EXPECT_EQ(toXml(*message), loaded);

    ASSERT_EQ(message->saveFile(folder / "out"), 0);
    // The spaces of the password are written as references, which keeps them apart from
    // indentation.
    EXPECT_EQ(readFile(folder / "out"),
              "<data>\n  <port>80</port>\n  <none/>\n  <password>&#32;p&#32;</password>\n</data>\n");
    using std::filesystem::perms;
    // Only the owner may read the file, as it can hold passwords in plain text.
    EXPECT_EQ(std::filesystem::status(folder / "out").permissions(), perms::owner_read | perms::owner_write);

    EXPECT_EQ(message->loadFile(folder / "missing"), -1);
    // Checked at once, before another call can change it.
    EXPECT_EQ(errno, ENOENT);
    for (const char* broken : {"", "<data><a></data>", "<other/>", "<!DOCTYPE data><data/>"})
        EXPECT_EQ(message->loadFile(folder.write("broken", broken)), -1) << broken;
    // None of the failed loads has touched the message.
    EXPECT_EQ(toXml(*message), loaded);
    EXPECT_EQ(message->saveFile(folder / "no/folder"), -1);
}

TEST(PacketScanner, DecidesAtTheFirstByteThatTells)
{
    using enum QKLPacketScanner::Result;
    // The quoted id of five digits makes a packet of exactly 20 bytes with its NUL. With six
    // digits 20 bytes are used up and the NUL is still to come. A binary size of 16 plus the frame
    // makes 21, and the largest size must not wrap around when the frame is added to it.
    constexpr std::size_t LIMIT = 20;
    const struct {
        std::string bytes;  ///< the last one decides
        QKLPacketScanner::Result expected;
    } cases[] = {
        {"<packet/>\0"s, Complete},
        {"\r\n <packet/>\0"s, Complete},
        {binaryWith("\x90"), Complete},
        {"\n" + binaryWith("\x90"), Complete},
        {"<packet id='12345'>\0"s, Complete},
        {"<packet id='123456'>", TooLarge},
        {std::string(LIMIT, ' '), TooLarge},
        {"\xC1\0\0\0\x10"s, TooLarge},
        {"\xC1\xFF\xFF\xFF\xFF", TooLarge},
        {"G", Malformed},
        {"\0"s, Malformed},
        {" <h", Malformed},
        {"<!D", Malformed},
    };
    QKLPacketScanner scanner;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        scanner.reset();
        // Every shorter piece must leave the question open, so the result cannot come a byte too
        // early.
        for (std::size_t size = 0; size < c.bytes.size(); ++size)
            ASSERT_EQ(scanner.scan(c.bytes.substr(0, size), LIMIT), Incomplete) << size;
        EXPECT_EQ(scanner.scan(c.bytes, LIMIT), c.expected);

        const std::string two = c.bytes + c.bytes;
        if (c.expected == Complete) {
            // The scanner looks for the end and does not parse: the packet with the id 12345 is
            // complete here although its element is never closed.
            EXPECT_EQ(scanner.length(), c.bytes.size());
            // With a second packet right behind, the answer is still the length of the first.
            EXPECT_EQ(QKLMessage::isComplete(two.data(), two.size()), c.bytes.size());
            EXPECT_EQ(scanner.form(), c.bytes.back() == '\0' ? WireForm::Text : WireForm::Binary);
        }
    }
}

TEST(PacketScanner, GoesOnUnderAHigherLimitAndNeverLooksTwice)
{
    using enum QKLPacketScanner::Result;
    std::string packet = "<packet><a>long enough</a></packet>\0"s;
    QKLPacketScanner scanner;
    // All 20 bytes have been looked at, although the limit was 10. There is no reset before the
    // next scan, which goes on from there.
    EXPECT_EQ(scanner.scan(std::string_view(packet).substr(0, 20), 10), TooLarge);
    packet[15] = '\0';  // only a scanner that starts over would stop here
    EXPECT_EQ(scanner.scan(packet, 100), Complete);
    EXPECT_EQ(scanner.length(), packet.size());
}
