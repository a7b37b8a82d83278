#include "QKLCommon/QKLStrings.h"

#include "QKLCommon/QKLAssert.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace QKL {
namespace {

// OpenSSL would free its state at exit, under the feet of detached threads that still use it.
[[maybe_unused]] const int keepsOpenSsl = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

int lowerCase(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

int compareNoCase(std::string_view a, std::string_view b, int length)
{
    if (length >= 0) {
        a = a.substr(0, length);
        b = b.substr(0, length);
    }
    const auto [left, right] = std::ranges::mismatch(a, b, {}, lowerCase, lowerCase);
    return (left == a.end() ? -1 : lowerCase(*left)) - (right == b.end() ? -1 : lowerCase(*right));
}

std::string intToStr(std::int64_t number)
{
    return std::to_string(number);
}

std::optional<std::int64_t> parseNumber(std::string_view text)
{
    constexpr std::string_view BLANKS = " \t\r\n";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return std::nullopt;

    const char* end = text.data() + text.find_last_not_of(BLANKS) + 1;
    std::int64_t number = 0;
    const auto result = std::from_chars(text.data() + first, end, number);
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return number;
}

std::string toHex(std::string_view bytes)
{
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        text += DIGITS[byte / DIGITS.size()];
        text += DIGITS[byte % DIGITS.size()];
    }
    return text;
}

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        QKL_ABORT("the system has no random bytes");
    return bytes;
}

}  // namespace QKL
