#include "QKLRequest/QKLAccessPoint.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>
#include <system_error>

namespace QKL {

/// From the connection to the answer of the login. The pipe holds it, and the loop holds the pipe.
class QKLAccessPointPrototype::Login : public QKLTaskHandlerPrototype {
public:
    Login(QKLConnectionInfo agent, Ref<QKLRequestHandlerPrototype> handler, QKLSetting<QKLEID>& rootEID)
        : m_agent(std::move(agent)), m_handler(std::move(handler)), m_rootEID(rootEID)
    {
    }

    void start(QKLEventLoopPipePrototype& pipe, const Ref<QKLEventLoopPrototype>& loop)
    {
        m_pipe = &pipe;
        pipe.setDefaultHandler(this);
        if (pipe.initialize(loop) != 0 || pipe.connect(&m_agent) != 0)
            closed(GetLastError());
    }

    void handle(QKLMessage* message) override
    {
        const QKLMessageHolder held(message);
        if (!m_handler)
            return;
        if (!m_greeter.isValid())
            greeted(*message);
        else if (message->id() == m_loginID && isFinalReply(*message))
            finish(findError(*message));
    }

    void closed(int code) override
    {
        if (code != 0)
            finish(QKLRequestErrorData{code, getErrorMessage()});
        else
            finish(QKLRequestErrorData{ECONNRESET, "The agent closed the connection"});
    }

private:
    void greeted(const QKLMessage& greeting)
    {
        m_greeter = QKLEID(greeting.root().value("data/eid").value_or(""));
        if (!m_greeter.isValid())
            return finish(findError(greeting).value_or(QKLRequestErrorData{EPROTO, "The greeting names no agent"}));

        QKLAuthName credentials = m_agent.login;
        credentials.secret = m_agent.password;
        auto request = makeRequest({}, {});
        addSystemCommand(*request, Tag::Login).put(credentials);
        m_pipe->post(request.release(), nullptr, &m_loginID);
    }

    void finish(const std::optional<QKLRequestErrorData>& error)
    {
        const auto handler = std::exchange(m_handler, nullptr);
        if (!handler)
            return;

        if (error) {
            handler->handleError(*error);
        } else {
            m_rootEID.set(m_greeter);
            handler->handleOk();
        }
        handler->handleFinish();
    }

    const QKLConnectionInfo m_agent;
    Ref<QKLRequestHandlerPrototype> m_handler;  ///< null once it has heard the outcome
    QKLSetting<QKLEID>& m_rootEID;
    QKLEventLoopPipePrototype* m_pipe = nullptr;
    QKLEID m_greeter;
    std::string m_loginID;
};

QKLAccessPointPrototype::QKLAccessPointPrototype() = default;

QKLAccessPointPrototype::~QKLAccessPointPrototype()
{
    finalize();
}

int QKLAccessPointPrototype::initialize(const QKLConnectionInfo& agent, const Ref<QKLRequestHandlerPrototype>& handler)
{
    finalize();
    m_rootEID.set({});
    auto pipe = getPipeFactory().create(agent.protocol);
    if (!pipe)
        return -1;

    try {
        const auto loop = makeRef<QKLEventLoopPrototype>();
        m_thread = std::thread([loop, pipe = std::move(pipe), login = makeRef<Login>(agent, handler, m_rootEID)] {
            loop->invoke([&] { login->start(*pipe, loop); });
            loop->loop();
            loop->clear();
        });
        m_loop = loop;
        return 0;
    } catch (const std::system_error& failure) {
        QKL_LOG(Warning, "[%s] %s", QKL_FUNCTION, failure.what());
        return -1;
    }
}

void QKLAccessPointPrototype::finalize()
{
    if (const auto loop = std::exchange(m_loop, nullptr)) {
        loop->stopLoop();
        m_thread.join();
    }
}

}  // namespace QKL
