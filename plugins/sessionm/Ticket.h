#pragma once

#include "QKLEnvironment/QKLEID.h"
#include "QKLSecurity/QKLToken.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace QKL {

/// Generated credentials: the word of one agent that whoever shows this to one other agent (or to the same) may
/// have a session there. Nothing is stored; the text carries its own proof, an HMAC under the secret of the two.
class TicketOffice {
public:
    using Clock = std::chrono::system_clock;

    /// Long enough for two hosts whose clocks differ a little.
    static constexpr std::chrono::minutes LIFETIME{5};

    TicketOffice(const QKLEID& issuer, const QKLEID& audience, std::string secret);

    std::string issue(const QKLToken& token, Clock::time_point now = Clock::now()) const;
    /// The token that the ticket was issued for; nothing for one that is forged, expired or of another office.
    std::optional<QKLToken> redeem(std::string_view ticket, Clock::time_point now = Clock::now()) const;

private:
    std::string signatureOf(std::string_view claim) const;

    std::string m_parties;
    std::string m_secret;
};

}  // namespace QKL
