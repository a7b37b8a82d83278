#pragma once

#include "QKLCommon/QKLAssert.h"

#include <algorithm>
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace QKL {

/// A text of fewer than `Size` characters, stored in place. It may be unset, which is less than any text and
/// equal to a null pointer.
template <std::size_t Size, class Char>
class limited_length_string {
    using View = std::basic_string_view<Char>;

public:
    static constexpr std::size_t MAX_LENGTH = Size - 1;

    limited_length_string() = default;
    /// A text that does not fit is a programming error.
    limited_length_string(const Char* text)
    {
        if (!text)
            return;
        const View view(text);
        QKL_ASSERT(view.size() <= MAX_LENGTH);
        std::ranges::copy(view, m_text.begin());
        if (view.empty())
            m_text[1] = SET_BUT_EMPTY;
    }

    bool isSet() const { return m_text[0] || m_text[1]; }
    /// Empty when unset.
    std::basic_string<Char> toString() const { return m_text.data(); }

    bool operator==(const limited_length_string&) const = default;
    bool operator==(const Char* text) const { return (*this <=> text) == 0; }
    bool operator==(const std::basic_string<Char>& text) const { return *this == text.c_str(); }

    std::strong_ordering operator<=>(const limited_length_string& other) const { return view() <=> other.view(); }
    std::strong_ordering operator<=>(const Char* text) const { return view() <=> viewOf(text); }
    std::strong_ordering operator<=>(const std::basic_string<Char>& text) const { return *this <=> text.c_str(); }

private:
    static constexpr Char SET_BUT_EMPTY = 1;

    static std::optional<View> viewOf(const Char* text) { return text ? std::optional<View>(text) : std::nullopt; }
    std::optional<View> view() const { return viewOf(isSet() ? m_text.data() : nullptr); }

    std::array<Char, Size> m_text{};
};

}  // namespace QKL
