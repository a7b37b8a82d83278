#include "QKLCore/QKLGUID.h"

#include "QKLCommon/QKLStrings.h"

#include <algorithm>
#include <charconv>

namespace QKL {
namespace {

constexpr std::size_t TEXT_SIZE = 36;
constexpr std::size_t DASHES[] = {8, 13, 18, 23};
constexpr std::size_t BYTE_POSITIONS[] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr std::string_view DIGITS = "0123456789abcdef";

}  // namespace

QKLGUID::QKLGUID(std::string_view text)
{
    if (text.size() != TEXT_SIZE || !std::ranges::all_of(DASHES, [&](std::size_t at) { return text[at] == '-'; }))
        return;

    decltype(m_bytes) bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = text.data() + BYTE_POSITIONS[i];
        if (std::from_chars(pair, pair + 2, bytes[i], DIGITS.size()).ptr != pair + 2)
            return;
    }
    m_bytes = bytes;
}

QKLGUID QKLGUID::generate()
{
    QKLGUID id;
    std::ranges::copy(randomBytes(id.m_bytes.size()), id.m_bytes.begin());
    return id;
}

std::string QKLGUID::toString() const
{
    std::string text(TEXT_SIZE, '-');
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        text[BYTE_POSITIONS[i]] = DIGITS[m_bytes[i] / DIGITS.size()];
        text[BYTE_POSITIONS[i] + 1] = DIGITS[m_bytes[i] % DIGITS.size()];
    }
    return text;
}

std::string generateID()
{
    // Each thread counts up from a random identifier of its own.
    thread_local std::array<char, TEXT_SIZE> id{};
    if (id.front() == '\0')
        std::ranges::copy(QKLGUID::generate().toString(), id.begin());

    for (std::size_t place = id.size(); place-- > 0;) {
        char& digit = id[place];
        if (digit == '-')
            continue;
        digit = DIGITS[(DIGITS.find(digit) + 1) % DIGITS.size()];
        if (digit != '0')
            break;
    }
    return {id.data(), id.size()};
}

}  // namespace QKL
