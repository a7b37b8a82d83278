// The header of a message as the message library stores it.
#pragma once

#include "QKLMessage/QKLMessageTree.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace QKL::Detail {

constexpr std::string_view ROOT_NAME = "packet";

class Header {
public:
    /// The numeric fields, in the order that they follow the id in both wire forms.
    enum Field { Version, Flags, Priority, Time, Timeout, TimeoutLimit, Progress, Log, FIELD_COUNT };

    static constexpr bool isSwitch(int field) { return field == Progress || field == Log; }
    static constexpr bool fits(int field, std::int64_t number) { return field == Time || std::in_range<int>(number); }

    std::optional<std::int64_t> get(int field) const
    {
        return m_present & (1u << field) ? std::optional(m_numbers[field]) : std::nullopt;
    }
    void set(int field, std::int64_t number)
    {
        m_numbers[field] = isSwitch(field) ? number != 0 : number;
        m_present |= 1u << field;
    }

    std::optional<Slice> id;
    bool hasRootName = false;

private:
    std::uint8_t m_present = 0;
    std::array<std::int64_t, FIELD_COUNT> m_numbers{};
};

/// What the getters with results do: 0 with `target` filled, or -1.
template <class Value, class Target>
int fill(const std::optional<Value>& value, Target& target)
{
    if (!value)
        return -1;
    target = static_cast<Target>(*value);
    return 0;
}

}  // namespace QKL::Detail
