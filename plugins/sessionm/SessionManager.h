#pragma once

#include "Credentials.h"
#include "PasswordChecker.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLEnvironment/QKLConnectionInfo.h"
#include "Ticket.h"

#include <map>
#include <string>

namespace QKL {

/// Turns logins into sessions. A session is a folder whose file `.session` holds a token; the client's connection
/// reads it from there, and it lasts as long as that connection.
///
/// Its accesser turns users away, but a local client gets through. So each command first checks that the request
/// carries the token which a connection gives to its own requests of that kind.
class SessionManager : public QKLOperatorFunctionalPrototype {
public:
    SessionManager();
    ~SessionManager() override;

    void disconnectClient(const std::string& client, const std::string& index) override;

private:
    struct Session {
        QKLSessionID id;
        QKLToken token;
    };

    void login(QKLMessageIterator* request, QKLMessageIterator* reply);
    void getSession(QKLMessageIterator* request, QKLMessageIterator* reply);
    void duplicateSession(QKLMessageIterator* request, QKLMessageIterator* reply);

    void startPasswordLogin(const QKLMessage& request, const QKLAuthName& credentials);
    void finishPasswordLogin(const std::string& client, const std::optional<QKLToken>& token);
    std::optional<QKLToken> redeem(const QKLEID& agent, std::string_view secret) const;
    std::optional<QKLToken> tokenToPassOn(const QKLMessageIterator& request, const QKLEID& audience) const;
    std::optional<std::string> secretFor(const QKLEID& agent) const;

    /// Opens a session under the token or, without one, says that the login is refused.
    void answerLogin(const std::string& client, const std::optional<QKLToken>& token, QKLMessageIterator* reply);
    void answerWith(const Session& session, QKLMessageIterator* reply);
    void closeSession(const std::string& client);
    void refuse(QKLMessageIterator* reply);

    std::map<std::string, Session> m_sessions;           ///< by client
    std::map<std::string, QKLMessageHolder> m_checking;  ///< by client: the reply to a login whose password is in work
    const std::string m_ownSecret = makeSecret();        ///< signs the tickets that are good for this agent
    PasswordChecker m_passwords;
};

}  // namespace QKL
