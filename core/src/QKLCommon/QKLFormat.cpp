#include "QKLCommon/QKLFormat.h"

#include <algorithm>
#include <charconv>

namespace QKL {
namespace {

constexpr std::size_t MAX_WIDTH = 256;

/// Takes the next argument if it is a number.
std::int64_t takeNumber(QKLFormatArgs& arguments)
{
    const auto* number = arguments.empty() ? nullptr : std::get_if<std::int64_t>(&arguments.front().value);
    if (!number)
        return 0;
    arguments = arguments.subspan(1);
    return *number;
}

std::string takeText(QKLFormatArgs& arguments)
{
    if (arguments.empty())
        return {};
    const auto& value = arguments.front().value;
    arguments = arguments.subspan(1);
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return std::to_string(*number);
    if (const auto* view = std::get_if<std::string_view>(&value))
        return std::string(*view);
    return std::get<std::string>(value);
}

std::string padded(std::string text, std::string_view modifiers)
{
    std::size_t width = 0;
    std::from_chars(modifiers.data(), modifiers.data() + modifiers.size(), width);
    width = std::min(width, MAX_WIDTH);
    if (text.size() >= width)
        return text;
    const bool zeros = modifiers.starts_with('0');
    return text.insert(zeros && text.starts_with('-') ? 1 : 0, width - text.size(), zeros ? '0' : ' ');
}

std::string expand(std::string_view placeholder, QKLFormatArgs& arguments)
{
    const auto modifiers = placeholder.substr(1, placeholder.size() - 2);
    switch (placeholder.back()) {
    case '%':
        return "%";
    case 'd':
        return padded(std::to_string(takeNumber(arguments)), modifiers);
    case 'u':
        return padded(std::to_string(static_cast<std::uint64_t>(takeNumber(arguments))), modifiers);
    case 's':
    case 'S':
        return padded(takeText(arguments), modifiers);
    default:
        return std::string(placeholder);
    }
}

}  // namespace

std::string vformatText(std::string_view format, QKLFormatArgs arguments)
{
    std::string text;
    for (auto start = format.find('%'); start != std::string_view::npos; start = format.find('%')) {
        const auto last = format.find_first_not_of("0123456789lz", start + 1);
        if (last == std::string_view::npos)
            break;
        text.append(format.substr(0, start));
        text.append(expand(format.substr(start, last + 1 - start), arguments));
        format.remove_prefix(last + 1);
    }
    return text.append(format);
}

}  // namespace QKL
