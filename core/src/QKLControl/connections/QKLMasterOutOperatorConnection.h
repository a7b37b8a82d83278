#pragma once

#include "QKLControl/connections/QKLOperatorConnectionFactory.h"
#include "QKLControl/connections/QKLOutOperatorConnection.h"
#include "QKLEnvironment/QKLConnectionInfo.h"

namespace QKL {

/// A master's end of the link to a slave. It logs in by itself, with credentials that it gets from this agent's
/// session manager; what is meant for the slave waits for them, and leaves behind the login.
class QKLMasterOutOperatorConnectionPrototype : public QKLOutOperatorConnectionPrototype {
public:
    using QKLOutOperatorConnectionPrototype::QKLOutOperatorConnectionPrototype;

    /// Names the slave, before the connection starts.
    void setTargetEID(const QKLEID& eid) { m_targetEID = eid; }
    int close() override;
    std::string getLogFilePrefix() override { return "[out] master"; }

protected:
    void initInternal() override;
    int handleIncomingInternal(QKLMessage* message) override;
    int arrangePacketHeader(QKLMessage* packet) override;

private:
    /// Takes in a message that comes while there are no credentials, which it may bring.
    void handlePass(QKLMessage* message);
    void useCredentials(const QKLMessage& answer);
    void sendLogin(const QKLAuthName& credentials);
    void checkLogin(const QKLMessage& answer);
    std::string describeTarget() const;

    QKLEID m_targetEID;
    std::string m_loginId;    ///< while the slave's answer is awaited
    bool m_loggedIn = false;  ///< the slave has accepted the login; before that, only its greeting is heard
};

template <>
class QKLOperatorConnectionFactoryT<QKLMasterOutOperatorConnectionPrototype> : public QKLOperatorConnectionFactory {
public:
    QKLOperatorConnectionFactoryT(const char* id, const QKLEID& target)
        : QKLOperatorConnectionFactory(id), m_targetEID(target)
    {
    }

    Ref<QKLOperatorPrototype> newOperator() override
    {
        const auto connection = newConnection<QKLMasterOutOperatorConnectionPrototype>();
        connection->setTargetEID(m_targetEID);
        return connection;
    }

    const QKLEID& getTargetEID() const { return m_targetEID; }

private:
    const QKLEID m_targetEID;
};

using QKLMasterOutFactory = QKLOperatorConnectionFactoryT<QKLMasterOutOperatorConnectionPrototype>;

}  // namespace QKL
