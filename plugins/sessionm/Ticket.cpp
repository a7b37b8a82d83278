// A ticket reads "<expiry>.<token>.<signature>": seconds since 1970, then two texts in hexadecimal.
#include "Ticket.h"

#include "Credentials.h"
#include "QKLCommon/QKLStrings.h"

#include <boost/algorithm/hex.hpp>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace QKL {
namespace {

// An odd number of digits or a character that is not hexadecimal gives nothing instead of an
// exception.
std::optional<QKLToken> decode(std::string_view digits)
{
    try {
        return QKLToken::parse(boost::algorithm::unhex(std::string(digits)));
    } catch (const boost::algorithm::hex_decode_error&) {
        return std::nullopt;
    }
}

}  // namespace

// Both EIDs enter the signature in this order. A ticket from A to B is therefore no good from B to
// A, though the two agents share one secret.
TicketOffice::TicketOffice(const QKLEID& issuer, const QKLEID& audience, std::string secret)
    : m_parties(issuer.toString() + audience.toString()), m_secret(std::move(secret))
{
}

std::string TicketOffice::issue(const QKLToken& token, Clock::time_point now) const
{
    // A ticket issued at second 1000 begins with "1300.", as LIFETIME adds 300 seconds. The
    // signature covers the expiry as well, so changing it spoils the ticket.
    const std::string claim = intToStr(Clock::to_time_t(now + LIFETIME)) + "." + toHex(token.text());
    return claim + "." + signatureOf(claim);
}

std::optional<QKLToken> TicketOffice::redeem(std::string_view ticket, Clock::time_point now) const
{
    const auto first = ticket.find('.');
    const auto last = ticket.rfind('.');
    // Equal positions mean one dot or none at all. The signature is checked before the expiry or
    // the token is read.
    if (first == last || !sameSecret(signatureOf(ticket.substr(0, last)), ticket.substr(last + 1)))
        return std::nullopt;
    // The last second still counts: a ticket that begins with 1300 is accepted at 1300 and refused
    // at 1301.
    if (parseNumber(ticket.substr(0, first)).value_or(0) < Clock::to_time_t(now))
        return std::nullopt;
    return decode(ticket.substr(first + 1, last - first - 1));
}

std::string TicketOffice::signatureOf(std::string_view claim) const
{
    const std::string text = m_parties + std::string(claim);
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    const bool made = HMAC(EVP_sha256(), m_secret.data(), static_cast<int>(m_secret.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           reinterpret_cast<unsigned char*>(digest.data()), nullptr);
    return made ? toHex(digest) : std::string();
}

}  // namespace QKL
