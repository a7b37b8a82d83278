#include "QKLMessage/QKLXmlSyntax.h"

#include "QKLCommon/QKLStrings.h"
#include "QKLMessage/QKLWireForms.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

namespace QKL::Detail::Xml {

namespace {

struct Range {
    char32_t first, last;
};

// The productions Char, NameStartChar (without the colon, which would need a namespace) and NameChar of XML 1.0.
constexpr Range CHARACTERS[] = {{0x20, 0xD7FF}, {'\t', '\n'}, {'\r', '\r'}, {0xE000, 0xFFFD}, {0x10000, 0x10FFFF}};
constexpr Range NAME_START[] = {{'a', 'z'},    {'_', '_'},     {'A', 'Z'},      {0xC0, 0xD6},     {0xD8, 0xF6},
                                {0xF8, 0x2FF}, {0x370, 0x37D}, {0x37F, 0x1FFF}, {0x3001, 0xD7FF}, {0x10000, 0xEFFFF}};
constexpr Range NAME_REST[] = {{'0', '9'}, {'-', '.'}};

constexpr std::pair<char, std::string_view> ENTITIES[] = {
    {'<', "lt"}, {'>', "gt"}, {'&', "amp"}, {'"', "quot"}, {'\'', "apos"}};
constexpr std::string_view REPLACEMENT_CHARACTER = "\uFFFD";
constexpr std::size_t NAME_ESCAPE_LENGTH = std::string_view("_xHH_").size();
constexpr int HEXADECIMAL = 16;
constexpr int DECIMAL = 10;

/// The smallest code point that UTF-8 writes with 1, 2, 3 and 4 bytes.
constexpr char32_t FIRST_OF_LENGTH[] = {0, 0x80, 0x800, 0x10000};
constexpr int BITS_PER_TRAILING_BYTE = 6;
constexpr unsigned TRAILING_BITS = 0x3F;
constexpr unsigned TRAILING_MARK = 0x80;

bool isIn(std::span<const Range> ranges, char32_t code)
{
    return std::any_of(ranges.begin(), ranges.end(), [=](Range r) { return r.first <= code && code <= r.last; });
}

bool isWhiteSpace(char c)
{
    return WHITE_SPACE.find(c) != std::string_view::npos;
}

struct Character {
    char32_t code = 0;  ///< 0, which XML does not allow, for a byte that starts no character
    std::size_t length = 1;
};

Character firstCharacter(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text.front());
    const std::size_t length = std::countl_one(lead);
    if (length == 0)
        return {lead};
    if (length == 1 || length > std::size(FIRST_OF_LENGTH) || length > text.size())
        return {};

    char32_t code = lead & (0xFFu >> length);
    for (const unsigned char trailing : text.substr(1, length - 1)) {
        if ((trailing & ~TRAILING_BITS) != TRAILING_MARK)
            return {};
        code = code << BITS_PER_TRAILING_BYTE | (trailing & TRAILING_BITS);
    }
    return code >= FIRST_OF_LENGTH[length - 1] ? Character{code, length} : Character{};
}

void appendUtf8(std::string& text, char32_t code)
{
    int trailing = 0;
    for (const char32_t first : std::span(FIRST_OF_LENGTH).subspan(1))
        trailing += code >= first;
    const unsigned mark = trailing > 0 ? 0xFF80u >> trailing : 0;
    text += static_cast<char>(mark | code >> (trailing * BITS_PER_TRAILING_BYTE));
    while (trailing-- > 0)
        text += static_cast<char>(TRAILING_MARK | (code >> (trailing * BITS_PER_TRAILING_BYTE) & TRAILING_BITS));
}

/// The number that is all of `digits`.
std::optional<std::uint32_t> parseDigits(std::string_view digits, int base)
{
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), number, base);
    return error == std::errc() && end == digits.end() ? std::optional(number) : std::nullopt;
}

/// What "&reference;" stands for, or 0.
char32_t resolve(std::string_view reference)
{
    if (reference.starts_with("#x"))
        return parseDigits(reference.substr(2), HEXADECIMAL).value_or(0);
    if (reference.starts_with('#'))
        return parseDigits(reference.substr(1), DECIMAL).value_or(0);
    for (const auto& [character, name] : ENTITIES)
        if (name == reference)
            return character;
    return 0;
}

void appendReference(std::string& xml, char c)
{
    const auto* entity = std::find_if(ENTITIES, std::end(ENTITIES), [=](const auto& e) { return e.first == c; });
    xml += '&';
    xml += entity != std::end(ENTITIES) ? std::string(entity->second) : '#' + std::to_string(c);
    xml += ';';
}

bool needsReference(char c, Escape escape, bool atEdge)
{
    switch (c) {
    case '<':
    case '>':
    case '&':
    case '\r':
        return true;
    case '"':
        return escape == Escape::Attribute;
    case '\t':
    case '\n':
        return escape == Escape::Attribute || (escape == Escape::Edges && atEdge);
    case ' ':
        return escape == Escape::Edges && atEdge;
    default:
        return false;
    }
}

/// The byte that an "_xHH_" at the start of `name` stands for.
std::optional<std::uint32_t> escapedByte(std::string_view name)
{
    if (name.size() < NAME_ESCAPE_LENGTH || !name.starts_with("_x") || name[NAME_ESCAPE_LENGTH - 1] != '_')
        return std::nullopt;
    return parseDigits(name.substr(2, 2), HEXADECIMAL);
}

/// Whether `name` starts with "_xHH", which whatever follows might turn into an escape.
bool resemblesEscape(std::string_view name)
{
    return name.starts_with("_x") && escapedByte(std::string(name.substr(0, NAME_ESCAPE_LENGTH - 1)) + '_');
}

/// How many bytes at the front, in whole words of eight, are printable ASCII, which needs no decoding. Taking a space
/// from each byte of a word sets the top bit of any byte below it (and borrows only from there), and a byte above
/// 0x7F has that bit set already.
std::size_t plainWords(std::string_view text)
{
    constexpr std::uint64_t SPACES = 0x2020202020202020;
    constexpr std::uint64_t TOP_BITS = 0x8080808080808080;
    std::size_t plain = 0;
    for (std::uint64_t word; text.size() - plain >= sizeof word; plain += sizeof word) {
        std::memcpy(&word, text.data() + plain, sizeof word);
        if (((word - SPACES) | word) & TOP_BITS)
            break;
    }
    return plain;
}

}  // namespace

bool canHold(std::string_view text)
{
    text.remove_prefix(plainWords(text));
    while (!text.empty()) {
        Character next;
        if (static_cast<signed char>(text.front()) < ' ' && !isIn(CHARACTERS, (next = firstCharacter(text)).code))
            return false;
        text.remove_prefix(next.length);
    }
    return true;
}

void appendEscaped(std::string& xml, std::string_view text, Escape escape)
{
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Character next = firstCharacter(text.substr(at));
        const bool isAllowed = isIn(CHARACTERS, next.code);
        if (!isAllowed || needsReference(text[at], escape, at == 0 || at + 1 == text.size())) {
            xml += text.substr(written, at - written);
            written = at + next.length;
            isAllowed ? appendReference(xml, text[at]) : void(xml += REPLACEMENT_CHARACTER);
        }
        at += next.length;
    }
    xml += text.substr(written);
}

bool appendUnescaped(std::string& text, std::string_view xml)
{
    for (std::size_t start; (start = xml.find('&')) != std::string_view::npos;) {
        const std::size_t end = xml.find(';', start);
        const char32_t code = end != std::string_view::npos ? resolve(xml.substr(start + 1, end - start - 1)) : 0;
        if (!isIn(CHARACTERS, code))
            return false;
        text += xml.substr(0, start);
        appendUtf8(text, code);
        xml.remove_prefix(end + 1);
    }
    text += xml;
    return true;
}

void appendName(std::string& xml, std::string_view name)
{
    for (std::string_view rest = name; !rest.empty();) {
        const Character next = firstCharacter(rest);
        const bool fits = isIn(NAME_START, next.code) || (rest.size() < name.size() && isIn(NAME_REST, next.code));
        const bool isPlain = fits && !resemblesEscape(rest);
        const std::string_view taken = rest.substr(0, isPlain ? next.length : 1);
        if (isPlain)
            xml += taken;
        else
            xml += "_x" + toHex(taken) + '_';
        rest.remove_prefix(taken.size());
    }
}

std::string decodeName(std::string_view xml)
{
    std::string name;
    while (!xml.empty()) {
        const auto escaped = escapedByte(xml);
        name += escaped ? static_cast<char>(*escaped) : xml.front();
        xml.remove_prefix(escaped ? NAME_ESCAPE_LENGTH : 1);
    }
    return name;
}

void appendBase64(std::string& xml, std::string_view bytes)
{
    const std::size_t start = xml.size();
    xml.resize(start + EVP_ENCODE_LENGTH(bytes.size()));
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(xml.data() + start),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    xml.resize(start + length);
}

bool decodeBase64(std::string& text)
{
    std::erase_if(text, isWhiteSpace);

    // OpenSSL reads "=" as zero bits wherever it stands, and "-" as the end of the text.
    const std::string_view padding = std::string_view(text).substr(std::min(text.find_first_of("=-"), text.size()));
    if (!padding.empty() && padding != "=" && padding != "==")
        return false;

    std::string bytes(text.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (length < 0)
        return false;
    bytes.resize(length - padding.size());
    text = std::move(bytes);
    return true;
}

}  // namespace QKL::Detail::Xml
