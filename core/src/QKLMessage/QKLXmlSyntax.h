// How any bytes become the names and texts of well-formed XML, and back. For the message library only.
#pragma once

#include <string>
#include <string_view>

namespace QKL::Detail::Xml {

/// Whether `text` is UTF-8 of characters that XML allows.
bool canHold(std::string_view text);

enum class Escape {
    Markup,
    Edges,      ///< also white space at either end, which a reader could take for indentation
    Attribute,  ///< also quotes, tabs and line breaks
};

/// What XML cannot hold becomes U+FFFD.
void appendEscaped(std::string& xml, std::string_view text, Escape escape);
/// False for a reference that XML does not know.
bool appendUnescaped(std::string& text, std::string_view xml);

/// A byte that cannot stand at its place in a name is written as "_xHH_".
void appendName(std::string& xml, std::string_view name);
std::string decodeName(std::string_view xml);

void appendBase64(std::string& xml, std::string_view bytes);
/// In place. False when `text`, white space aside, is not base64.
bool decodeBase64(std::string& text);

}  // namespace QKL::Detail::Xml
