#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLSecurity/QKLSID.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

class QKLMessage;

/// On whose behalf a request runs: a user and groups. It never changes and is cheap to copy. In a message it is
/// the text of one element.
class QKLToken {
public:
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLToken& token) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLToken& token) const;
    };

    /// What the user and groups say about rights, worked out once.
    struct Claims {
        bool fullAccess = false;
        std::vector<Right> rights;
        QKLEIDList ruledEnvironments;
        std::optional<std::string> userName;
    };

    /// Nobody's token, which has no rights.
    QKLToken() = default;
    explicit QKLToken(QKLSID user, QKLSIDSet groups = {});

    /// Nothing unless `text` is that of a token.
    static std::optional<QKLToken> parse(std::string_view text);
    /// The agent's own token, which has all rights. Its user is `WellKnown::Agent`; it has no groups.
    static const QKLToken& getAgentToken();
    /// The calling thread's token: that of the innermost `QKLTokenHolder`, else nobody's.
    static QKLToken getCurrent();

    const QKLSID& getSID() const;
    const QKLSIDSet& getGroups() const;
    const Claims& getClaims() const;
    /// The user and then the groups in order, parted by blanks. No other text reads as this token.
    const std::string& text() const;
    [[nodiscard]] QKLToken withUser(QKLSID user) const;
    [[nodiscard]] QKLToken withGroup(QKLSID group) const;

    bool operator==(const QKLToken& other) const;

private:
    struct Data;

    const Data& data() const;
    /// Apart from `data`, which every getter calls, so that it takes no more than a test.
    static const Data& nobody();

    std::shared_ptr<const Data> m_data;  ///< null for nobody
};

/// Makes a token the calling thread's current one while it lives.
class QKLTokenHolder : private noncopyable {
public:
    explicit QKLTokenHolder(QKLToken token);
    ~QKLTokenHolder();

private:
    QKLToken m_previous;
};

/// The token that a message runs under: its own, or the agent's when it carries none. Nothing when it carries
/// one that cannot be read.
std::optional<QKLToken> effectiveToken(const QKLMessage& message);
/// The same from the text of the message's token element, where the caller has read it already, or from its absence.
std::optional<QKLToken> effectiveToken(std::optional<std::string_view> carried);

/// Gives a request that has no readable token the current one, unless that is the agent's, which goes without saying.
void stampCurrentToken(QKLMessage& request);

}  // namespace QKL
