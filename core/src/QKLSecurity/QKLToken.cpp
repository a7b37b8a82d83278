#include "QKLSecurity/QKLToken.h"

#include "QKLMessage/QKLMessage.h"

#include <algorithm>
#include <array>

namespace QKL {
namespace {

constexpr char SEPARATOR = ' ';
/// Far above any real token; it bounds what a peer can make us build and remember.
constexpr std::size_t MAX_TEXT_SIZE = 16 * 1024;
constexpr std::size_t REMEMBERED_TOKENS = 16;

thread_local QKLToken currentToken;

void addClaims(QKLToken::Claims& claims, const QKLSID& sid)
{
    claims.fullAccess |= sid.isWellKnownSID(WellKnown::FullAccess);
    if (const auto right = sid.right())
        claims.rights.push_back(*right);
    if (const QKLLocalSID local(sid); local.rulesEnvironment())
        claims.ruledEnvironments.push_back(local.getEID());
}

std::optional<QKLToken> parseAfresh(std::string_view text)
{
    std::vector<QKLSID> sids;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(SEPARATOR, start), text.size());
        auto sid = QKLSID::parse(text.substr(start, end - start));
        if (!sid)
            return std::nullopt;
        sids.push_back(std::move(*sid));
        start = end + 1;
    }
    QKLToken token(sids.front(), {sids.begin() + 1, sids.end()});
    return token.text() == text ? std::optional(std::move(token)) : std::nullopt;
}

}  // namespace

struct QKLToken::Data {
    Data(QKLSID userSID, QKLSIDSet groupSIDs)
        : user(std::move(userSID)), groups(std::move(groupSIDs)), text(user.toString())
    {
        claims.fullAccess = user.isWellKnownSID(WellKnown::Agent);
        claims.userName = user.userName();
        addClaims(claims, user);
        for (const QKLSID& group : groups) {
            addClaims(claims, group);
            text += SEPARATOR + group.toString();
        }
    }

    QKLSID user;
    QKLSIDSet groups;
    std::string text;
    Claims claims;
};

int QKLToken::Writer::operator()(QKLMessageIterator& at, const QKLToken& token) const
{
    return at.setString(token.text());
}

int QKLToken::Reader::operator()(const QKLMessageIterator& at, QKLToken& token) const
{
    auto parsed = parse(at.value().value_or(""));
    if (!parsed)
        return -1;
    token = std::move(*parsed);
    return 0;
}

QKLToken::QKLToken(QKLSID user, QKLSIDSet groups) : m_data(std::make_shared<Data>(std::move(user), std::move(groups)))
{
}

std::optional<QKLToken> QKLToken::parse(std::string_view text)
{
    // A token is read several times on a request's way, and the next request mostly brings the same one.
    thread_local std::array<QKLToken, REMEMBERED_TOKENS> recent;
    thread_local std::size_t parsedCount = 0;
    if (const auto known = std::ranges::find(recent, text, &QKLToken::text); known != recent.end())
        return *known;

    auto token = text.size() <= MAX_TEXT_SIZE ? parseAfresh(text) : std::nullopt;
    if (token)
        recent[parsedCount++ % recent.size()] = *token;
    return token;
}

const QKLToken& QKLToken::getAgentToken()
{
    // Every thread copies this one. Its data lives for ever and has no owner, so they share no count to fight over.
    static const QKLToken& agent = *[] {
        auto* token = new QKLToken;
        token->m_data = {std::shared_ptr<void>(), new Data(QKLSID::createWellKnownSID(WellKnown::Agent), {})};
        return token;
    }();
    return agent;
}

QKLToken QKLToken::getCurrent()
{
    return currentToken;
}

const QKLSID& QKLToken::getSID() const
{
    return data().user;
}

const QKLSIDSet& QKLToken::getGroups() const
{
    return data().groups;
}

const QKLToken::Claims& QKLToken::getClaims() const
{
    return data().claims;
}

const std::string& QKLToken::text() const
{
    return data().text;
}

QKLToken QKLToken::withUser(QKLSID user) const
{
    return QKLToken(std::move(user), getGroups());
}

QKLToken QKLToken::withGroup(QKLSID group) const
{
    QKLSIDSet groups = getGroups();
    groups.insert(std::move(group));
    return QKLToken(getSID(), std::move(groups));
}

bool QKLToken::operator==(const QKLToken& other) const
{
    return m_data == other.m_data || text() == other.text();
}

const QKLToken::Data& QKLToken::data() const
{
    return m_data ? *m_data : nobody();
}

const QKLToken::Data& QKLToken::nobody()
{
    static const Data& nobody = *new Data({}, {});
    return nobody;
}

QKLTokenHolder::QKLTokenHolder(QKLToken token) : m_previous(std::exchange(currentToken, std::move(token))) {}

QKLTokenHolder::~QKLTokenHolder()
{
    currentToken = std::move(m_previous);
}

std::optional<QKLToken> effectiveToken(const QKLMessage& message)
{
    return effectiveToken(message.root().value(Tag::SecurityToken));
}

std::optional<QKLToken> effectiveToken(std::optional<std::string_view> carried)
{
    return carried ? QKLToken::parse(*carried) : QKLToken::getAgentToken();
}

void stampCurrentToken(QKLMessage& request)
{
    if (currentToken.getSID().isWellKnownSID(WellKnown::Agent))
        return;
    auto root = request.root();
    if (const auto text = root.value(Tag::SecurityToken); !text || !QKLToken::parse(*text))
        root.setString(currentToken.text(), Tag::SecurityToken);
}

}  // namespace QKL
