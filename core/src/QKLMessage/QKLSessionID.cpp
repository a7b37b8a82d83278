#include "QKLMessage/QKLSessionID.h"

#include "QKLCommon/QKLStrings.h"

#include <boost/endian/conversion.hpp>

#include <charconv>

namespace QKL {

namespace {

constexpr std::size_t TYPE_DIGITS = 8;
constexpr std::size_t RANDOM_BYTES = 16;
constexpr int HEXADECIMAL = 16;

}  // namespace

QKLSessionID QKLSessionID::generate(unsigned type)
{
    const std::uint32_t bigEndian = boost::endian::native_to_big(type);
    const std::string_view typeBytes(reinterpret_cast<const char*>(&bigEndian), sizeof bigEndian);
    return QKLSessionID(toHex(typeBytes) + '-' + toHex(randomBytes(RANDOM_BYTES)));
}

unsigned QKLSessionID::getType() const
{
    if (m_text.size() <= TYPE_DIGITS + 1 || m_text[TYPE_DIGITS] != '-')
        return 0;
    const char* const end = m_text.data() + TYPE_DIGITS;
    unsigned type = 0;
    return std::from_chars(m_text.data(), end, type, HEXADECIMAL).ptr == end ? type : 0;
}

}  // namespace QKL
