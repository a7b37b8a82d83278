#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace QKL {

/// The id of a client session: its type bits as eight hexadecimal digits, "-" and a random part.
class QKLSessionID {
public:
    /// The type bit of a session that a connection may work under.
    static constexpr unsigned PERMANENT = 0x10000;

    QKLSessionID() = default;
    explicit QKLSessionID(std::string_view text) : m_text(text) {}
    static QKLSessionID generate(unsigned type);

    /// 0 for a text that is not of the form above.
    unsigned getType() const;
    bool empty() const { return m_text.empty(); }
    const std::string& text() const { return m_text; }
    auto operator<=>(const QKLSessionID&) const = default;

private:
    std::string m_text;
};

}  // namespace QKL
