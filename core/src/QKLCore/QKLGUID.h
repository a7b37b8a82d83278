#pragma once

#include "QKLCore/QKLWriterTraits.h"

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace QKL {

/// A 128-bit identifier, written as 8-4-4-4-12 hexadecimal digits. All zeros is the invalid one.
class QKLGUID {
public:
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLGUID& value) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLGUID& value) const;
    };

    constexpr QKLGUID() = default;
    /// Invalid unless `text` is an identifier, in either case.
    explicit QKLGUID(std::string_view text);
    static QKLGUID generate();

    bool isValid() const { return *this != QKLGUID(); }
    std::string toString() const;
    auto operator<=>(const QKLGUID&) const = default;

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

/// A message id that no other call, in any process, returns. Cheap, but not secret.
std::string generateID();

}  // namespace QKL
