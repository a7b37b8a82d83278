#include "QKLMessage/QKLPacketScanner.h"

#include "QKLMessage/QKLWireForms.h"

#include <boost/endian/conversion.hpp>

#include <algorithm>

namespace QKL {

using namespace Detail;

namespace {

bool mayStartText(std::string_view bytes)
{
    constexpr std::string_view openings[] = {"<packet", "<?", "<!--"};
    return std::any_of(openings, std::end(openings),
                       [=](std::string_view opening) { return opening.starts_with(bytes.substr(0, opening.size())); });
}

}  // namespace

QKLPacketScanner::Result QKLPacketScanner::scan(std::string_view buffered, std::size_t limit)
{
    m_start = std::min(buffered.find_first_not_of(WHITE_SPACE, m_start), buffered.size());
    if (buffered.substr(m_start).starts_with(BINARY_MARK))
        return scanBinary(buffered, limit);
    return scanText(buffered, limit);
}

std::string_view QKLPacketScanner::content(std::string_view buffered) const
{
    const std::string_view packet = buffered.substr(m_start, m_length - m_start);
    return m_form == WireForm::Binary ? packet.substr(BINARY_PREFIX) : packet.substr(0, packet.size() - 1);
}

QKLPacketScanner::Result QKLPacketScanner::scanBinary(std::string_view buffered, std::size_t limit)
{
    m_form = WireForm::Binary;
    if (buffered.size() < m_start + BINARY_PREFIX)
        return Result::Incomplete;
    const auto* lengthField = reinterpret_cast<const unsigned char*>(buffered.data() + m_start + 1);
    m_length = m_start + BINARY_PREFIX + boost::endian::load_big_u32(lengthField);
    if (m_length > limit)
        return Result::TooLarge;
    return buffered.size() >= m_length ? Result::Complete : Result::Incomplete;
}

QKLPacketScanner::Result QKLPacketScanner::scanText(std::string_view buffered, std::size_t limit)
{
    m_form = WireForm::Text;
    if (!mayStartText(buffered.substr(m_start)))
        return Result::Malformed;
    m_searched = std::min(buffered.find('\0', m_searched), buffered.size());
    m_length = m_searched + 1;
    if (m_length > limit)
        return Result::TooLarge;
    return m_searched < buffered.size() ? Result::Complete : Result::Incomplete;
}

}  // namespace QKL
