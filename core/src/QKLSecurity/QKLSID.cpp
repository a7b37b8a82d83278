// An SID is its text, and each SID has exactly one:
//
//     nobody    user:NAME    right:NUMBER    role:NUMBER    role:NUMBER:EID    env:TYPE:EID:NUMBER
//
// In a name, every byte but letters, digits and ".-_@" is written as "%" and two hexadecimal digits, so no name
// can hold the colon that parts the fields or the blank that parts the SIDs of a token.
#include "QKLSecurity/QKLSID.h"

#include "QKLCommon/QKLFormat.h"
#include "QKLCommon/QKLStrings.h"

#include <algorithm>
#include <charconv>

namespace QKL {
namespace {

constexpr std::string_view NOBODY = "nobody";
constexpr std::string_view USER = "user";
constexpr std::string_view RIGHT = "right";
constexpr std::string_view ROLE = "role";
constexpr std::string_view ENVIRONMENT = "env";

int toNumber(std::string_view digits, int base = 10)
{
    int number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    return number;
}

std::string_view takeField(std::string_view& text)
{
    const std::string_view field = text.substr(0, text.find(':'));
    text.remove_prefix(std::min(text.size(), field.size() + 1));
    return field;
}

/// The parts of an SID's text; those that it lacks are empty.
struct Fields {
    explicit Fields(std::string_view text)
        : kind(takeField(text)), subject(takeField(text)), eid(takeField(text)), number(text)
    {
    }

    std::string_view kind;
    std::string_view subject;
    std::string_view eid;
    std::string_view number;
};

std::string escaped(std::string_view name)
{
    constexpr std::string_view PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_@";
    std::string text;
    for (const char c : name)
        text += PLAIN.find(c) != std::string_view::npos ? std::string(1, c) : '%' + toHex({&c, 1});
    return text;
}

std::string unescaped(std::string_view text)
{
    constexpr int HEXADECIMAL = 16;
    std::string name;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%') {
            name += static_cast<char>(toNumber(text.substr(at + 1, 2), HEXADECIMAL));
            at += 2;
        } else {
            name += text[at];
        }
    }
    return name;
}

/// The SID that the fields come closest to.
QKLSID rebuild(const Fields& fields)
{
    const int subject = toNumber(fields.subject);
    if (fields.kind == USER)
        return QKLSID::forUser(unescaped(fields.subject));
    if (fields.kind == RIGHT)
        return QKLSID::forRight(static_cast<Right>(subject));
    if (fields.kind == ROLE)
        return QKLSID::createWellKnownSID(static_cast<WellKnown>(subject), QKLEID(fields.eid));
    if (fields.kind == ENVIRONMENT) {
        const auto type = static_cast<QKLLocalSID::PrincipalType>(subject);
        return QKLLocalSID(toNumber(fields.number), type, QKLEID(fields.eid)).getSID();
    }
    return {};
}

}  // namespace

QKLSID QKLSID::createWellKnownSID(WellKnownSIDs which, const QKLEID& eid)
{
    QKLSID sid;
    sid.m_text = eid.isValid() ? formatText("%s:%d:%s", ROLE, which, eid) : formatText("%s:%d", ROLE, which);
    return sid;
}

QKLSID QKLSID::forUser(std::string_view name)
{
    QKLSID sid;
    sid.m_text = formatText("%s:%s", USER, escaped(name));
    return sid;
}

QKLSID QKLSID::forRight(Right right)
{
    QKLSID sid;
    sid.m_text = formatText("%s:%d", RIGHT, right);
    return sid;
}

std::optional<QKLSID> QKLSID::parse(std::string_view text)
{
    QKLSID sid = rebuild(Fields(text));
    return sid.toString() == text ? std::optional(std::move(sid)) : std::nullopt;
}

bool QKLSID::isWellKnownSID(WellKnownSIDs which) const
{
    const Fields fields(m_text);
    return fields.kind == ROLE && toNumber(fields.subject) == static_cast<int>(which);
}

std::optional<std::string> QKLSID::userName() const
{
    const Fields fields(m_text);
    return fields.kind == USER ? std::optional(unescaped(fields.subject)) : std::nullopt;
}

std::optional<Right> QKLSID::right() const
{
    const Fields fields(m_text);
    return fields.kind == RIGHT ? std::optional(static_cast<Right>(toNumber(fields.subject))) : std::nullopt;
}

std::string QKLSID::toString() const
{
    return m_text.empty() ? std::string(NOBODY) : m_text;
}

bool containsWellKnownSID(const QKLSIDSet& sids, WellKnown which)
{
    return std::ranges::any_of(sids, [which](const QKLSID& sid) { return sid.isWellKnownSID(which); });
}

QKLLocalSID::QKLLocalSID(QKLSID sid) : m_sid(std::move(sid)) {}

QKLLocalSID::QKLLocalSID(int number, PrincipalType type, const QKLEID& eid)
{
    m_sid.m_text = formatText("%s:%d:%s:%d", ENVIRONMENT, type, eid, number);
}

QKLEID QKLLocalSID::getEID() const
{
    return QKLEID(Fields(m_sid.m_text).eid);
}

bool QKLLocalSID::rulesEnvironment() const
{
    const Fields fields(m_sid.m_text);
    const auto type = static_cast<PrincipalType>(toNumber(fields.subject));
    return fields.kind == ENVIRONMENT && (type == PrincipalType::Group || type == PrincipalType::Admin) &&
           getEID().isValid();
}

}  // namespace QKL
