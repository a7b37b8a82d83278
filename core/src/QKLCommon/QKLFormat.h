// printf-style texts without printf's dangers. The arguments travel with their kinds, so a format that is only
// known at run time (a row of a code table) can never read an argument that was not passed, and a literal
// format is checked against its arguments by the compiler.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace QKL {

template <class T>
concept FormatsAsNumber = std::is_integral_v<T> || std::is_enum_v<T>;

template <class T>
concept HasToString = std::same_as<decltype(std::declval<const T&>().toString()), std::string>;

/// One argument: an integer or enum for %d and %u; a text, or a value with `toString`, for %s.
struct QKLFormatArg {
    QKLFormatArg(std::string_view text) : value(text) {}
    QKLFormatArg(const std::string& text) : value(std::string_view(text)) {}
    QKLFormatArg(const char* text) : value(std::string_view(text ? text : "(null)")) {}
    QKLFormatArg(FormatsAsNumber auto number) : value(static_cast<std::int64_t>(number)) {}
    QKLFormatArg(const HasToString auto& object) : value(object.toString()) {}

    std::variant<std::int64_t, std::string_view, std::string> value;
};

using QKLFormatArgs = std::span<const QKLFormatArg>;

/// Fills %s, %S, %d and %u (with widths and length modifiers). A number placeholder that meets a text leaves it
/// for the next placeholder; a placeholder without an argument shows as 0 or as nothing.
std::string vformatText(std::string_view format, QKLFormatArgs arguments);

/// A literal format that fits `Args`; any other does not compile.
template <class... Args>
struct QKLCheckedFormat {
    consteval QKLCheckedFormat(const char* format) : text(format)
    {
        constexpr std::array<bool, sizeof...(Args)> isNumber{FormatsAsNumber<Args>...};
        std::size_t used = 0;
        for (auto at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
            at = text.find_first_not_of("0123456789lz", at + 1);
            if (text.at(at) == '%')
                continue;
            const std::string_view fitting = isNumber.at(used++) ? "du" : "sS";
            if (fitting.find(text[at]) == std::string_view::npos)
                throw "the argument does not fit its placeholder";
        }
        if (used != sizeof...(Args))
            throw "more arguments than placeholders";
    }

    std::string_view text;
};

template <class... Args>
using QKLFormat = QKLCheckedFormat<std::type_identity_t<Args>...>;

template <class... Args>
std::string formatText(QKLFormat<Args...> format, const Args&... arguments)
{
    const std::array<QKLFormatArg, sizeof...(Args)> packed{QKLFormatArg(arguments)...};
    return vformatText(format.text, packed);
}

}  // namespace QKL
