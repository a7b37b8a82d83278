// How a client that does not log in, or is refused, loses its connection. The timers point at the connection
// without holding it: it takes them off the loop before it goes.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLInOperatorConnection.h"

#include <functional>

namespace QKL {
namespace {

/// Makes the pipe let go of the error reply's task, on a later pass than the one in which that task ends.
class ShutdownSweeper : public QKLTimeoutHandlerPrototype {
public:
    explicit ShutdownSweeper(Ref<QKLEventLoopPipePrototype> pipe) : m_pipe(std::move(pipe)) {}

    void timeoutEvent(std::int64_t, unsigned) override { m_pipe->forgetMsg(messageID, 0); }

    std::string messageID;

private:
    Ref<QKLEventLoopPipePrototype> m_pipe;
};

/// Ends a connection once its error reply has left, or cannot leave any more.
class DeferredShutdown : public QKLTaskHandlerPrototype {
public:
    DeferredShutdown(std::function<void()> shutDown, Ref<QKLOperatorPrototype> connection, Ref<ShutdownSweeper> sweeper)
        : m_shutDown(std::move(shutDown)), m_connection(std::move(connection)), m_sweeper(std::move(sweeper))
    {
    }

    void handle(QKLMessage* message) override { message->release(); }
    void closed(int) override { writeFinished(); }

    void writeFinished() override
    {
        if (const auto sweeper = std::exchange(m_sweeper, nullptr)) {
            m_connection->getEventLoop()->addHandler(sweeper);
            m_shutDown();
        }
    }

private:
    std::function<void()> m_shutDown;
    Ref<QKLOperatorPrototype> m_connection;
    Ref<ShutdownSweeper> m_sweeper;
};

}  // namespace

class QKLInOperatorConnectionPrototype::LogonTimeoutKiller : public QKLTimeoutHandlerPrototype {
public:
    LogonTimeoutKiller(int delay, QKLInOperatorConnectionPrototype* connection)
        : QKLTimeoutHandlerPrototype(delay), m_connection(connection)
    {
    }

    void timeoutEvent(std::int64_t, unsigned) override
    {
        QKL_LOG(Info, "[%s] Login session timeout. No response from user received.", QKL_FUNCTION);
        Ref<QKLInOperatorConnectionPrototype>(m_connection)->startToShutdown();
    }

private:
    QKLInOperatorConnectionPrototype* m_connection;
};

/// Holds an error reply back, which slows down whoever guesses passwords.
class QKLInOperatorConnectionPrototype::DeferredErrorSender : public QKLTimeoutHandlerPrototype {
public:
    DeferredErrorSender(QKLMessageHolder reply, int delay, QKLInOperatorConnectionPrototype* connection)
        : QKLTimeoutHandlerPrototype(delay), m_reply(std::move(reply)), m_connection(connection)
    {
    }

    void timeoutEvent(std::int64_t, unsigned) override
    {
        const Ref<QKLInOperatorConnectionPrototype> connection(m_connection);
        const auto shutDown = [raw = m_connection] { raw->startToShutdown(); };
        const auto sweeper = makeRef<ShutdownSweeper>(connection->m_pipe);

        // A client that reads nothing would otherwise keep the reply from leaving, and so keep its connection.
        connection->armLoginTimer();
        const int result = connection->m_pipe->post(
            m_reply.release(), makeRef<DeferredShutdown>(shutDown, connection, sweeper), &sweeper->messageID);
        if (result != 0) {
            QKL_LOG(Error, "[%s] Cannot write message. Error: %d", QKL_FUNCTION, result);
            shutDown();
        }
    }

private:
    QKLMessageHolder m_reply;
    QKLInOperatorConnectionPrototype* m_connection;
};

void QKLInOperatorConnectionPrototype::armLoginTimer()
{
    revoke();
    m_logonTimeoutKiller = makeRef<LogonTimeoutKiller>(m_loginTimeout, this);
    getEventLoop()->addHandler(m_logonTimeoutKiller);
}

void QKLInOperatorConnectionPrototype::revoke()
{
    if (const auto killer = std::exchange(m_logonTimeoutKiller, nullptr); killer && getEventLoop())
        getEventLoop()->delHandler(killer);
}

void QKLInOperatorConnectionPrototype::sendDeferredError(QKLMessageHolder reply)
{
    if (m_refusal)
        return;
    revoke();
    m_refusal = makeRef<DeferredErrorSender>(std::move(reply), DEFAULT_BAD_PASSWORD_TIMEOUT, this);
    getEventLoop()->addHandler(m_refusal);
    updateReading();
}

void QKLInOperatorConnectionPrototype::cancelTimers()
{
    revoke();
    if (m_refusal && getEventLoop())
        getEventLoop()->delHandler(m_refusal);
}

}  // namespace QKL
