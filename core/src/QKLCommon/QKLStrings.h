#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QKL {

/// Orders two texts like strcmp, ignoring ASCII case; a `length` of -1 compares them whole.
int compareNoCase(std::string_view a, std::string_view b, int length = -1);
std::string intToStr(std::int64_t number);
/// The decimal number that is all of `text`, blanks around it aside.
std::optional<std::int64_t> parseNumber(std::string_view text);
std::string toHex(std::string_view bytes);
/// Bytes that are fit for keys and session ids.
std::string randomBytes(std::size_t count);

}  // namespace QKL
