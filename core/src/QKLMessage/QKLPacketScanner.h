#pragma once

#include "QKLMessage/QKLMessage.h"

#include <cstddef>
#include <string_view>

namespace QKL {

/// Finds where a packet of either form ends while its bytes arrive, in linear time however they are split.
/// White space before a packet counts as part of it.
class QKLPacketScanner {
public:
    enum class Result { Incomplete, Complete, TooLarge, Malformed };

    /// `buffered` starts at the packet's first byte and only grows between calls, until `reset`. `TooLarge` and
    /// `Malformed` come as soon as the bytes show it. After `TooLarge`, scanning may go on under a higher limit.
    Result scan(std::string_view buffered, std::size_t limit);
    /// The bytes that a complete packet takes up.
    std::size_t length() const { return m_length; }
    /// The form of a complete packet.
    WireForm form() const { return m_form; }
    /// The XML or MessagePack of a complete packet, without what frames it.
    std::string_view content(std::string_view buffered) const;
    void reset() { *this = {}; }

private:
    Result scanBinary(std::string_view buffered, std::size_t limit);
    Result scanText(std::string_view buffered, std::size_t limit);

    std::size_t m_start = 0;     ///< past the white space
    std::size_t m_searched = 0;  ///< no text packet ends before this
    std::size_t m_length = 0;
    WireForm m_form = WireForm::Text;
};

}  // namespace QKL
