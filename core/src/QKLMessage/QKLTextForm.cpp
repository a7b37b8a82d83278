// The text form: XML, as packets, files and log records show it.
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLMessage/QKLDefaultMap.h"
#include "QKLMessage/QKLMessage.h"
#include "QKLMessage/QKLWireForms.h"
#include "QKLMessage/QKLXmlSyntax.h"

#include <pugixml.hpp>

#include <new>

namespace QKL::Detail {

namespace {

constexpr const char* FIELD_NAMES[Header::FIELD_COUNT] = {"version", "flags",         "priority", "time",
                                                          "timeout", "timeout_limit", "progress", "log"};
constexpr std::string_view BASE64 = "base64";
constexpr std::string_view MASK = "***";
constexpr std::size_t INDENT = 2;

// References are resolved by us: the parser would let unknown ones pass and cut a value short at "&#0;". It is
// told to keep a DOCTYPE and stray text so that they can be refused.
constexpr unsigned PARSE_OPTIONS = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute |
                                   pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment;

enum class Layout { OneLine, Indented };
enum class Secrets { Shown, Masked };

template <class... Args>
bool refuse(QKLFormat<Args...> format, const Args&... arguments)
{
    setErrorMessage<Args...>(format, arguments...);
    return false;
}

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(WHITE_SPACE) == std::string_view::npos;
}

/// Without the white space at either end that holds a line break.
std::string_view withoutIndentation(std::string_view text)
{
    const std::size_t start = std::min(text.find_first_not_of(WHITE_SPACE), text.size());
    if (text.find('\n') < start)
        text.remove_prefix(start);
    const std::size_t end = text.find_last_not_of(WHITE_SPACE) + 1;
    return text.find('\n', end) != std::string_view::npos ? text.substr(0, end) : text;
}

class Reader {
public:
    Reader(Tree& tree, Layout layout) : m_tree(tree), m_layout(layout) {}

    bool packet(std::string_view xml, Header& header)
    {
        if (!parse(xml, ROOT_NAME) || !headerOf(m_top, header) || !collectText(m_top))
            return false;
        return isBlank(m_text) ? children(m_top, ROOT, 0) : refuse("The packet has text outside its elements");
    }

    bool dataFile(std::string_view xml)
    {
        return parse(xml, QKLDefaultMap::nameOf(Tag::Data)) && element(m_top, ROOT, 1);
    }

private:
    bool parse(std::string_view xml, std::string_view topName)
    {
        if (!Xml::canHold(xml))
            return refuse("Malformed XML: not UTF-8, or a character that XML does not allow");
        const auto parsed = m_document.load_buffer(xml.data(), xml.size(), PARSE_OPTIONS, pugi::encoding_utf8);
        if (parsed.status == pugi::status_out_of_memory)
            throw std::bad_alloc();
        if (!parsed)
            return refuse("Malformed XML near byte %d: %s", parsed.offset, parsed.description());

        for (const pugi::xml_node node : m_document) {
            if (node.type() == pugi::node_doctype)
                return refuse("A DOCTYPE is not allowed");
            if (node.type() == pugi::node_element && !m_top)
                m_top = node;
            else if (node.type() != pugi::node_pcdata || !isBlank(node.value()))
                return refuse("There is something beside the <%s> element", topName);
        }
        return m_top.name() == topName || refuse("There is no <%s> element", topName);
    }

    bool headerOf(pugi::xml_node packet, Header& header)
    {
        header.hasRootName = true;
        if (const auto id = packet.attribute("id")) {
            if (!decode(id))
                return false;
            header.id = m_tree.store(m_text);
        }
        for (int field = 0; field < Header::FIELD_COUNT; ++field) {
            const auto attribute = packet.attribute(FIELD_NAMES[field]);
            if (!attribute)
                continue;
            const auto number = fieldValue(field, attribute.value());
            if (!number || !Header::fits(field, *number))
                return refuse("The packet's %s is not a valid number", FIELD_NAMES[field]);
            header.set(field, *number);
        }
        return true;
    }

    static std::optional<std::int64_t> fieldValue(int field, std::string_view text)
    {
        if (Header::isSwitch(field) && (text == "true" || text == "false"))
            return text == "true";
        return parseNumber(text);
    }

    bool children(pugi::xml_node source, NodeIndex parent, int depth)
    {
        for (const pugi::xml_node child : source)
            if (child.type() == pugi::node_element && !element(child, parent, depth + 1))
                return false;
        return true;
    }

    bool element(pugi::xml_node source, NodeIndex parent, int depth)
    {
        if (depth > MAX_PACKET_DEPTH)
            return refuse("Elements are nested more than %d deep", MAX_PACKET_DEPTH);
        const std::string name = Xml::decodeName(source.name());
        if (!isElementName(name))
            return refuse("An element's name is a path");
        const NodeIndex node = m_tree.append(parent, m_tree.keyNamed(name));

        if (!decode(source.attribute("ns")))
            return false;
        m_tree.setSpace(node, m_tree.spaceNamed(m_text));
        if (!decode(source.attribute("type")))
            return false;
        m_tree.setType(node, m_tree.spell(m_text));
        return value(source, node) && children(source, node, depth);
    }

    bool value(pugi::xml_node source, NodeIndex node)
    {
        if (!collectText(source))
            return false;
        const auto encoding = source.attribute("encoding");
        if (encoding && (encoding.value() != BASE64 || !Xml::decodeBase64(m_text)))
            return refuse("An encoded value is not base64");
        if (encoding || !m_text.empty())
            m_tree.setValue(node, m_text, encoding ? ValueKind::Bytes : ValueKind::String);
        return true;
    }

    /// White space between child elements is never part of a value.
    bool collectText(pugi::xml_node source)
    {
        const bool hasChildren = source.find_child([](auto child) { return child.type() == pugi::node_element; });
        m_text.clear();
        for (const pugi::xml_node piece : source) {
            const std::string_view text = piece.value();
            if (piece.type() == pugi::node_cdata)
                m_text += text;
            else if (hasChildren && isBlank(text))
                continue;
            else if (!unescape(m_layout == Layout::Indented ? withoutIndentation(text) : text))
                return false;
        }
        return true;
    }

    bool decode(pugi::xml_attribute attribute)
    {
        m_text.clear();
        return unescape(attribute.value());
    }

    bool unescape(std::string_view xml)
    {
        return Xml::appendUnescaped(m_text, xml) || refuse("Malformed XML: a bad character reference");
    }

    Tree& m_tree;
    const Layout m_layout;
    pugi::xml_document m_document;
    pugi::xml_node m_top;
    std::string m_text;  ///< the value or attribute at hand
};

class Writer {
public:
    Writer(const Tree& tree, std::string& xml, Layout layout, Secrets secrets)
        : m_tree(tree), m_xml(xml), m_layout(layout), m_secrets(secrets)
    {
    }

    void packet(const Header& header)
    {
        open(ROOT_NAME);
        if (header.id)
            attribute("id", m_tree.view(*header.id));
        for (int field = 0; field < Header::FIELD_COUNT; ++field)
            if (const auto number = header.get(field))
                attribute(FIELD_NAMES[field], std::to_string(*number));
        if (!endStartTag(m_tree[ROOT].firstChild != NO_NODE))
            return;
        children(ROOT, 0);
        close(ROOT_NAME);
    }

    void element(NodeIndex node, std::size_t depth)
    {
        const bool masked = m_secrets == Secrets::Masked && isSecret(node);
        const std::string_view value = masked ? MASK : m_tree.value(node);
        const bool hasChildren = !masked && m_tree[node].firstChild != NO_NODE;
        const bool encoded = !Xml::canHold(value);

        open(m_tree.keyName(node));
        if (m_tree[node].space != 0)
            attribute("ns", m_tree.spaceName(node));
        if (m_tree[node].type != 0)
            attribute("type", m_tree.typeName(node));
        if (encoded)
            attribute("encoding", BASE64);
        if (!endStartTag(hasChildren || !value.empty()))
            return;

        const bool nextToIndentation = hasChildren || m_layout == Layout::Indented;
        if (encoded)
            Xml::appendBase64(m_xml, value);
        else
            Xml::appendEscaped(m_xml, value, nextToIndentation ? Xml::Escape::Edges : Xml::Escape::Markup);
        if (hasChildren)
            children(node, depth);
        close(m_tree.keyName(node));
    }

private:
    bool isSecret(NodeIndex node) const { return QKL::isSecret(static_cast<Tag>(m_tree[node].key)); }

    void children(NodeIndex parent, std::size_t depth)
    {
        for (NodeIndex child = m_tree[parent].firstChild; child != NO_NODE; child = m_tree[child].next) {
            newLine(depth + 1);
            element(child, depth + 1);
        }
        newLine(depth);
    }

    void open(std::string_view name)
    {
        m_xml += '<';
        Xml::appendName(m_xml, name);
    }

    void attribute(std::string_view name, std::string_view value)
    {
        m_xml.append(" ").append(name).append("=\"");
        Xml::appendEscaped(m_xml, value, Xml::Escape::Attribute);
        m_xml += '"';
    }

    bool endStartTag(bool hasContent)
    {
        m_xml += hasContent ? ">" : "/>";
        return hasContent;
    }

    void close(std::string_view name)
    {
        m_xml += "</";
        Xml::appendName(m_xml, name);
        m_xml += '>';
    }

    void newLine(std::size_t depth)
    {
        if (m_layout == Layout::Indented)
            m_xml.append("\n").append(depth * INDENT, ' ');
    }

    const Tree& m_tree;
    std::string& m_xml;
    const Layout m_layout;
    const Secrets m_secrets;
};

}  // namespace

bool readText(std::string_view xml, Header& header, Tree& tree)
{
    return Reader(tree, Layout::OneLine).packet(xml, header);
}

bool readDataFile(std::string_view xml, Tree& tree)
{
    return Reader(tree, Layout::Indented).dataFile(xml);
}

void appendText(const Header& header, const Tree& tree, std::string& packet)
{
    Writer(tree, packet, Layout::OneLine, Secrets::Shown).packet(header);
    packet += '\0';
}

std::string logText(const Header& header, const Tree& tree)
{
    std::string xml;
    Writer(tree, xml, Layout::Indented, Secrets::Masked).packet(header);
    return xml;
}

std::string dataFileText(const Tree& tree, NodeIndex data)
{
    std::string xml;
    Writer(tree, xml, Layout::Indented, Secrets::Shown).element(data, 0);
    return xml += '\n';
}

}  // namespace QKL::Detail
