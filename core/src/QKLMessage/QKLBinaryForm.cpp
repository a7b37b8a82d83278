// The binary form: a mark, the length of the rest, then one MessagePack array
//     [id, version, flags, priority, time, timeout, timeout_limit, progress, log, root name, elements]
// in which an element is [key, value], [key, value, children] or [key, value, children, namespace, type].
#include "QKLCommon/QKLLastError.h"
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLMessage.h"
#include "QKLMessage/QKLWireForms.h"
#include "QKLMessage/QKLXmlSyntax.h"

#include <boost/endian/conversion.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <type_traits>

namespace QKL::Detail {

namespace {

/// The places in a packet's array, then those in an element's.
enum Slot {
    ID,
    FirstField,
    RootName = FirstField + int{Header::FIELD_COUNT},
    Elements,
    EndOfPacket,
    Key,
    Value,
    Children,
    Space,
    Type,
    EndOfElement,
    InList,   ///< where an element belongs
    Outside,  ///< where the packet belongs
};

constexpr std::uint32_t PACKET_SLOTS = EndOfPacket;
constexpr std::uint32_t LEAF_SLOTS = 2;
constexpr std::uint32_t BRANCH_SLOTS = 3;
constexpr std::uint32_t QUALIFIED_SLOTS = 5;

/// The decimal text of a 64-bit number, written without a string.
class Decimal {
public:
    template <class Number>
    explicit Decimal(Number number) : m_end(std::to_chars(m_digits, std::end(m_digits), number).ptr)
    {
    }

    std::string_view text() const { return {m_digits, m_end}; }

private:
    char m_digits[20];  ///< the most that a sign and the digits take
    char* m_end;
};

/// Builds the tree as the parser walks the bytes. It needs no stack: the slot to come and the current node say
/// where it is, and it never trusts an announced length with memory.
class Builder {
public:
    Builder(Header& header, Tree& tree) : m_header(header), m_tree(tree) {}

    bool isTooDeep() const { return m_depth > MAX_PACKET_DEPTH; }

    bool start_array(std::uint32_t size)
    {
        switch (std::exchange(m_slot, InList)) {
        case Outside:
            m_slot = ID;
            return size == PACKET_SLOTS;
        case InList:
            m_slot = Key;
            m_node = m_tree.append(m_node, 0);
            ++m_depth;
            return !isTooDeep() && (size == LEAF_SLOTS || size == BRANCH_SLOTS || size == QUALIFIED_SLOTS);
        case Elements:
        case Children:
            return true;
        default:
            return false;
        }
    }

    bool end_array()
    {
        if (m_slot == InList) {
            m_slot = m_node == ROOT ? EndOfPacket : Space;
        } else if (m_slot != EndOfPacket) {
            m_slot = InList;
            m_node = m_tree[m_node].parent;
            --m_depth;
        }
        return true;
    }

    bool visit_nil()
    {
        const int slot = nextSlot();
        return slot != Key && slot < InList;
    }

    bool visit_boolean(bool on)
    {
        const int field = nextSlot() - FirstField;
        return Header::isSwitch(field) && setField(field, on);
    }

    bool visit_positive_integer(std::uint64_t number)
    {
        if (std::in_range<std::int64_t>(number))
            return visitInteger(static_cast<std::int64_t>(number));
        return (m_slot == Value || m_slot == ID) && visitString(Decimal(number).text());
    }

    bool visit_negative_integer(std::int64_t number) { return visitInteger(number); }
    bool visit_float32(float number) { return visit_float64(number); }

    bool visit_float64(double number)
    {
        m_tree.setFloat(m_node, number);
        return nextSlot() == Value;
    }

    bool visit_str(const char* text, std::uint32_t size) { return visitString({text, size}); }

    bool visit_bin(const char* bytes, std::uint32_t size)
    {
        m_tree.setValue(m_node, {bytes, size}, ValueKind::Bytes);
        return nextSlot() == Value;
    }

private:
    int nextSlot() { return m_slot++; }

    bool setField(int field, std::int64_t number)
    {
        m_header.set(field, number);
        return Header::fits(field, number);
    }

    bool visitInteger(std::int64_t number)
    {
        const int id = std::in_range<int>(number) ? static_cast<int>(number) : 0;
        switch (const int slot = nextSlot()) {
        case ID:
            m_header.id = m_tree.store(Decimal(number).text());
            return true;
        case Key:
            m_tree.setKey(m_node, static_cast<Symbol>(id));
            return !QKLDefaultMap::nameOf(static_cast<Tag>(id)).empty();
        case Value:
            m_tree.setInteger(m_node, number);
            return true;
        case Space:
            m_tree.setSpace(m_node, m_tree.spaceWithID(id));
            return id == number;
        case Type:
            m_tree.setType(m_node, m_tree.spell(QKLDefaultMap::findTypeID(id)));
            return id == number;
        default:
            return slot < RootName && setField(slot - FirstField, number);
        }
    }

    // What the text form carries in attributes has no base64 to fall back on, so it must be fit for XML.
    bool visitString(std::string_view text)
    {
        switch (nextSlot()) {
        case ID:
            m_header.id = m_tree.store(text);
            return Xml::canHold(text);
        case RootName:
            m_header.hasRootName = !text.empty();
            return text.empty() || text == ROOT_NAME;
        case Key:
            m_tree.setKey(m_node, m_tree.keyNamed(text));
            return isElementName(text);
        case Value:
            m_tree.setValue(m_node, text, ValueKind::String);
            return true;
        case Space:
            m_tree.setSpace(m_node, m_tree.spaceNamed(text));
            return Xml::canHold(text);
        case Type:
            m_tree.setType(m_node, m_tree.spell(text));
            return Xml::canHold(text);
        default:
            return false;
        }
    }

    Header& m_header;
    Tree& m_tree;
    int m_slot = Outside;
    NodeIndex m_node = ROOT;
    int m_depth = 0;
};

/// Walks MessagePack as far as the binary form uses it, and tells the builder what it finds. For each array that is
/// open it keeps only how many items are still to come, so that time and memory follow the bytes, whatever a length
/// announces.
class BinaryReader {
public:
    BinaryReader(std::string_view bytes, Builder& builder) : m_bytes(bytes), m_builder(builder) {}

    /// True when the bytes hold one array, all of it, which the builder took.
    bool read()
    {
        do {
            // An item that leaves an array open is complete only when that array is.
            const int open = m_open;
            if (!item() || (m_open == open && !finished())) {
                // A refused item has been taken whole, so the fault is at its last byte.
                m_fault = m_isShort ? m_at : m_at - 1;
                return false;
            }
        } while (m_open != 0);
        m_fault = m_at;
        return m_at == m_bytes.size();
    }

    /// Where `read` found the bytes at fault.
    std::size_t offset() const { return m_fault; }

private:
    /// The packet, and each element with its list of children.
    static constexpr int MOST_OPEN = 2 + 2 * MAX_PACKET_DEPTH;

    bool item()
    {
        std::uint8_t head = 0;
        if (!take(head))
            return false;
        if (head <= 0x7F)
            return m_builder.visit_positive_integer(head);
        if (head >= 0xE0)
            return m_builder.visit_negative_integer(static_cast<std::int8_t>(head));
        if ((head & 0xF0) == 0x90)
            return array(head & 0x0F);
        if ((head & 0xE0) == 0xA0)
            return text(head & 0x1F, false);

        switch (head) {
        case 0xC0:
            return m_builder.visit_nil();
        case 0xC2:
        case 0xC3:
            return m_builder.visit_boolean(head == 0xC3);
        case 0xC4:
            return sized<std::uint8_t>(&BinaryReader::text, true);
        case 0xC5:
            return sized<std::uint16_t>(&BinaryReader::text, true);
        case 0xC6:
            return sized<std::uint32_t>(&BinaryReader::text, true);
        case 0xCA:
            return floating<std::uint32_t, float>();
        case 0xCB:
            return floating<std::uint64_t, double>();
        case 0xCC:
            return integer<std::uint8_t>();
        case 0xCD:
            return integer<std::uint16_t>();
        case 0xCE:
            return integer<std::uint32_t>();
        case 0xCF:
            return integer<std::uint64_t>();
        case 0xD0:
            return integer<std::int8_t>();
        case 0xD1:
            return integer<std::int16_t>();
        case 0xD2:
            return integer<std::int32_t>();
        case 0xD3:
            return integer<std::int64_t>();
        case 0xD9:
            return sized<std::uint8_t>(&BinaryReader::text, false);
        case 0xDA:
            return sized<std::uint16_t>(&BinaryReader::text, false);
        case 0xDB:
            return sized<std::uint32_t>(&BinaryReader::text, false);
        case 0xDC:
            return sized<std::uint16_t>(&BinaryReader::array);
        case 0xDD:
            return sized<std::uint32_t>(&BinaryReader::array);
        // Refused, but only once their size is known, so that the fault is found where it ends.
        case 0xDE:
            return sized<std::uint16_t>(&BinaryReader::refuse);
        case 0xDF:
            return sized<std::uint32_t>(&BinaryReader::refuse);
        case 0xC7:
            return sized<std::uint8_t>(&BinaryReader::extension);
        case 0xC8:
            return sized<std::uint16_t>(&BinaryReader::extension);
        case 0xC9:
            return sized<std::uint32_t>(&BinaryReader::extension);
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8:
            return extension(1U << (head - 0xD4));
        default:
            return false;  // small maps and the byte that MessagePack never uses
        }
    }

    /// Takes a big-endian number, if the bytes hold it.
    template <class Number>
    bool take(Number& number)
    {
        if (!has(sizeof number))
            return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_bytes.data() + m_at);
        number = boost::endian::endian_load<Number, sizeof number, boost::endian::order::big>(bytes);
        m_at += sizeof number;
        return true;
    }

    template <class Size, class Then, class... Arguments>
    bool sized(Then then, Arguments... arguments)
    {
        Size size = 0;
        return take(size) && (this->*then)(size, arguments...);
    }

    template <class Number>
    bool integer()
    {
        Number number = 0;
        if (!take(number))
            return false;
        if constexpr (std::is_signed_v<Number>) {
            if (number < 0)
                return m_builder.visit_negative_integer(number);
        }
        return m_builder.visit_positive_integer(static_cast<std::uint64_t>(number));
    }

    template <class Bits, class Float>
    bool floating()
    {
        Bits bits = 0;
        return take(bits) && m_builder.visit_float64(std::bit_cast<Float>(bits));
    }

    /// Whether that many bytes are left; a shortage is noted.
    bool has(std::size_t size)
    {
        if (m_bytes.size() - m_at >= size)
            return true;
        m_isShort = true;
        return false;
    }

    bool refuse(std::uint32_t) { return false; }

    /// Passes over an extension's type and data, which are refused.
    bool extension(std::uint32_t size)
    {
        if (has(std::size_t{size} + 1))
            m_at += std::size_t{size} + 1;
        return false;
    }

    bool text(std::uint32_t size, bool isBinary)
    {
        if (!has(size))
            return false;
        const char* start = m_bytes.data() + m_at;
        m_at += size;
        return isBinary ? m_builder.visit_bin(start, size) : m_builder.visit_str(start, size);
    }

    bool array(std::uint32_t size)
    {
        if (!m_builder.start_array(size))
            return false;
        if (size == 0)
            return m_builder.end_array();
        if (m_open == MOST_OPEN)
            return false;
        m_left[m_open++] = size;
        return true;
    }

    /// An item is complete, and with it maybe the arrays around it.
    bool finished()
    {
        while (m_open != 0 && --m_left[m_open - 1] == 0) {
            --m_open;
            if (!m_builder.end_array())
                return false;
        }
        return true;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
    Builder& m_builder;
    std::array<std::uint32_t, MOST_OPEN> m_left;  ///< only the first `m_open` are in use
    int m_open = 0;
    std::size_t m_fault = 0;
    bool m_isShort = false;  ///< the bytes ran out
};

struct ByteCounter {
    void write(const char*, std::size_t length) { size += length; }

    std::size_t size = 0;
};

struct ByteWriter {
    void write(const char* bytes, std::size_t length) { end = std::copy_n(bytes, length, end); }

    char* end;
};

template <class Number>
Number numberIn(std::string_view text)
{
    Number number{};
    std::from_chars(text.begin(), text.end(), number);
    return number;
}

/// Writes each item in the smallest form that MessagePack has for it, as peers have always received it.
template <class Sink>
class Packer {
public:
    Packer(const Tree& tree, Sink sink) : m_tree(tree), m_sink(sink) {}

    /// The sink after the packet.
    Sink packet(const Header& header)
    {
        arrayHead(PACKET_SLOTS);
        header.id ? string(m_tree.view(*header.id)) : nil();
        for (int field = 0; field < Header::FIELD_COUNT; ++field)
            headerField(field, header.get(field));
        header.hasRootName ? string(ROOT_NAME) : nil();
        children(ROOT);
        return m_sink;
    }

private:
    void byte(std::uint8_t head) { m_sink.write(reinterpret_cast<const char*>(&head), 1); }

    /// A head and the big-endian number that follows it.
    template <class Number>
    void headed(std::uint8_t head, Number number)
    {
        unsigned char bytes[1 + sizeof number] = {head};
        boost::endian::endian_store<Number, sizeof number, boost::endian::order::big>(bytes + 1, number);
        m_sink.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }

    void nil() { byte(0xC0); }

    void arrayHead(std::uint32_t size)
    {
        if (size < 16)
            byte(static_cast<std::uint8_t>(0x90 | size));
        else if (size <= 0xFFFF)
            headed(0xDC, static_cast<std::uint16_t>(size));
        else
            headed(0xDD, size);
    }

    void string(std::string_view text)
    {
        stringHead(static_cast<std::uint32_t>(text.size()));
        m_sink.write(text.data(), text.size());
    }

    void stringHead(std::uint32_t size)
    {
        if (size < 32)
            byte(static_cast<std::uint8_t>(0xA0 | size));
        else
            lengthHead(0xD9, size);
    }

    void bytes(std::string_view data)
    {
        const auto size = static_cast<std::uint32_t>(data.size());
        lengthHead(0xC4, size);
        m_sink.write(data.data(), size);
    }

    /// `head` is that of a length in one byte; the heads of two and four bytes follow it.
    void lengthHead(std::uint8_t head, std::uint32_t size)
    {
        if (size <= 0xFF)
            headed(head, static_cast<std::uint8_t>(size));
        else if (size <= 0xFFFF)
            headed(static_cast<std::uint8_t>(head + 1), static_cast<std::uint16_t>(size));
        else
            headed(static_cast<std::uint8_t>(head + 2), size);
    }

    void integer(std::int64_t number)
    {
        if (number >= 0)
            natural(static_cast<std::uint64_t>(number));
        else if (number >= -32)
            byte(static_cast<std::uint8_t>(number));
        else if (std::in_range<std::int8_t>(number))
            headed(0xD0, static_cast<std::int8_t>(number));
        else if (std::in_range<std::int16_t>(number))
            headed(0xD1, static_cast<std::int16_t>(number));
        else if (std::in_range<std::int32_t>(number))
            headed(0xD2, static_cast<std::int32_t>(number));
        else
            headed(0xD3, number);
    }

    void natural(std::uint64_t number)
    {
        if (number <= 0x7F)
            byte(static_cast<std::uint8_t>(number));
        else if (number <= 0xFF)
            headed(0xCC, static_cast<std::uint8_t>(number));
        else if (number <= 0xFFFF)
            headed(0xCD, static_cast<std::uint16_t>(number));
        else if (number <= 0xFFFFFFFF)
            headed(0xCE, static_cast<std::uint32_t>(number));
        else
            headed(0xCF, number);
    }

    /// A whole double stays a double, whose text differs from an integer's for -0 and 1e19.
    void float64(double number) { headed(0xCB, std::bit_cast<std::uint64_t>(number)); }

    void headerField(int field, std::optional<std::int64_t> number)
    {
        if (!number)
            nil();
        else if (!Header::isSwitch(field))
            integer(*number);
        else
            byte(*number ? 0xC3 : 0xC2);
    }

    void symbol(Symbol symbol)
    {
        if (symbol == 0)
            nil();
        else if (symbol & SPELLED)
            string(m_tree.spelling(symbol));
        else
            natural(symbol);
    }

    void value(std::string_view text, ValueKind kind)
    {
        switch (kind) {
        case ValueKind::Nil:
            return nil();
        case ValueKind::String:
            return string(text);
        case ValueKind::Integer:
            return integer(numberIn<std::int64_t>(text));
        case ValueKind::Float:
            return float64(numberIn<double>(text));
        case ValueKind::Bytes:
            return bytes(text);
        }
    }

    void children(NodeIndex parent)
    {
        std::uint32_t count = 0;
        for (NodeIndex child = m_tree[parent].firstChild; child != NO_NODE; child = m_tree[child].next)
            ++count;
        arrayHead(count);
        for (NodeIndex child = m_tree[parent].firstChild; child != NO_NODE; child = m_tree[child].next)
            element(child);
    }

    void element(NodeIndex index)
    {
        const Node& node = m_tree[index];
        const bool isQualified = node.space != 0 || node.type != 0;
        const bool isLeaf = !isQualified && node.firstChild == NO_NODE;
        arrayHead(isQualified ? QUALIFIED_SLOTS : isLeaf ? LEAF_SLOTS : BRANCH_SLOTS);
        symbol(node.key);
        value(m_tree.view(node.value), node.kind);
        if (!isLeaf)
            children(index);
        if (isQualified) {
            symbol(node.space);
            symbol(node.type);
        }
    }

    const Tree& m_tree;
    Sink m_sink;  ///< held here, so that a write reaches it through no pointer
};

}  // namespace

bool readBinary(std::string_view payload, Header& header, Tree& tree)
{
    Builder builder(header, tree);
    BinaryReader reader(payload, builder);
    if (reader.read())
        return true;
    if (builder.isTooDeep())
        setErrorMessage("Elements are nested more than %d deep", MAX_PACKET_DEPTH);
    else
        setErrorMessage("Malformed binary packet near byte %d", BINARY_PREFIX + reader.offset());
    return false;
}

std::size_t binarySize(const Header& header, const Tree& tree)
{
    return BINARY_PREFIX + Packer(tree, ByteCounter{}).packet(header).size;
}

std::size_t binarySizeBound(const Tree& tree)
{
    // The heads of an element's array, key, value, children, namespace and type, or a number in place of a head,
    // take less room than its node does. The texts are the tree's bytes.
    constexpr std::size_t MOST_PER_ELEMENT = 1 + 5 + 9 + 5 + 5 + 5;
    static_assert(MOST_PER_ELEMENT <= sizeof(Node));
    constexpr std::size_t MOST_FOR_HEADER = 1 + 5 + Header::FIELD_COUNT * 9 + 1 + ROOT_NAME.size();
    return BINARY_PREFIX + MOST_FOR_HEADER + tree.size().storage();
}

std::size_t writeBinary(const Header& header, const Tree& tree, char* packet)
{
    char* const payload = packet + BINARY_PREFIX;
    const char* const end = Packer(tree, ByteWriter{payload}).packet(header).end;
    packet[0] = BINARY_MARK;
    boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(packet + 1),
                                 static_cast<std::uint32_t>(end - payload));
    return end - packet;
}

}  // namespace QKL::Detail
