/*
 * Takes in clients on an event loop: `listen` binds a socket and watches it, and each turn in
 * which it is readable accepts a limited batch. Each client gets a pipe, which is marked as
 * accepted, attached to the socket and handed to the delegate. Pausing keeps the socket open and
 * only stops watching it, while stopping closes it. When descriptors or memory run out, accepting
 * rests and a timed turn takes it up again.
 */
#include "QKLConnection/QKLListener.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLLoopCore.h"

#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace QKL {
namespace {

/// Clients in one turn, so that a crowd at the door does not hold up those inside.
constexpr int ACCEPT_BATCH = 64;
constexpr std::chrono::milliseconds EXHAUSTED_PAUSE{100};
/// The kernel cuts it down to the largest that it allows.
constexpr int BACKLOG = std::numeric_limits<int>::max();

// These codes say that the process or the system is short of something, which can pass with time,
// so they lead to a rest and not to the end of the listener.
bool isExhaustion(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

/// The listening socket on its loop.
class QKLGenericListenerPrototype::Acceptor final : public QKLLoopWorker {
public:
    explicit Acceptor(QKLGenericListenerPrototype& listener) : QKLLoopWorker(listener), m_listener(listener) {}

    bool isOpen() const { return m_socket != nullptr; }
    bool isPaused() const { return m_paused; }

    int open(QKLConnectivityInfo& endpoint, const Ref<QKLEventLoopPrototype>& loop)
    {
        const QKLHandlePtr socket = m_listener.bindSocket(endpoint);
        if (!socket)
            return -1;
        if (::listen(socket->getHandle(), BACKLOG) != 0)
            return failWith(errno);
        // The loop has to be set before joining. The socket is stored only after that, so `isOpen`
        // stays false if an earlier step fails.
        setLoop(loop);
        if (!join())
            return failWith(EINVAL, "The listener has no event loop");
        m_socket = socket;
        m_watch.emplace(poller(), *this);
        return resume();
    }

    int resume()
    {
        m_paused = false;
        return m_watch->watch(m_socket, QKLWatch::READABLE) == 0 ? 0 : failWith(errno);
    }

    void pause()
    {
        // The flag also ends a batch in progress, because `process` looks at it before each
        // client. Clients that come meanwhile wait in the backlog.
        m_paused = true;
        if (isOpen())
            m_watch->watch(m_socket, 0);
    }

    // The caller must keep the result until it has finished with the listener, as it may be the
    // last reference to it.
    [[nodiscard]] Ref<QKLRefCounter> close()
    {
        m_watch.reset();
        m_socket.reset();
        return leave();
    }

    QKLHandlePtr accept()
    {
        const int client = isOpen() ? accept4(m_socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (client >= 0) {
            // A success ends the shortage, so the next one is logged again.
            m_exhausted = false;
            return makeHandle(client);
        }
        // The flag stays set through all retries of one shortage, so only the first failure writes
        // a warning.
        if (isOpen() && isExhaustion(errno)) {
            // The caller stays in the backlog, where it would wake the loop without end.
            if (!std::exchange(m_exhausted, true))
                QKL_LOG(Warning, "Cannot accept clients on %s for now: %s", m_listener.endpoint().address,
                        formatWin32Error(errno));
            m_watch->watch(m_socket, 0);
            // The turn that this causes finds no events on the socket, and `serve` takes that as
            // the sign to watch it again.
            scheduleAfter(EXHAUSTED_PAUSE);
        }
        return nullptr;
    }

private:
    void serve() override
    {
        // A timed turn may still come due after `pause`, and it must not start the watching again.
        if (m_paused)
            return;
        if (m_watch->takeEvents() != 0)
            m_listener.process();
        else
            resume();  // the pause for lack of descriptors is over
    }

    void abandon() override
    {
        // Declared first and so released last: the delegate, which may itself hold references, is
        // destroyed while the listener still exists.
        const auto held = close();
        const Delegate dropped = std::exchange(m_listener.m_newClient, {});
    }

    QKLGenericListenerPrototype& m_listener;
    QKLHandlePtr m_socket;
    std::optional<QKLWatch> m_watch;
    bool m_paused = false;
    bool m_exhausted = false;
};

QKLGenericListenerPrototype::QKLGenericListenerPrototype() : m_acceptor(std::make_unique<Acceptor>(*this)) {}

QKLGenericListenerPrototype::~QKLGenericListenerPrototype() = default;

void QKLGenericListenerPrototype::advice(Delegate newClient)
{
    m_newClient = std::move(newClient);
}

int QKLGenericListenerPrototype::listen(const QKLConnectivityInfo* endpoint, const Ref<QKLEventLoopPrototype>& loop)
{
    // Without an endpoint an open listener just goes on after a pause, and the `loop` argument is
    // not looked at.
    if (!endpoint && m_acceptor->isOpen())
        return m_acceptor->resume();

    // The old socket goes first, or binding the same address again could fail because of it.
    const auto held = m_acceptor->close();
    if (endpoint)
        m_endpoint = *endpoint;
    if (m_endpoint.address.empty())
        m_endpoint.address = defaultAddress();
    // A null `loop` means the one used before. If there was none either, joining fails and the
    // error says so.
    if (m_acceptor->open(m_endpoint, loop ? loop : m_acceptor->loop()) == 0)
        return 0;

    // Saved first, because closing may change errno.
    const int code = errno;
    const auto heldAgain = m_acceptor->close();
    // Port 8080 gives ":8080", while port 0 is left out, as for an address that has no port.
    const std::string port = m_endpoint.port != 0 ? formatText(":%d", m_endpoint.port) : "";
    return failWith(code, formatText("Cannot listen on %s%s: %s", m_endpoint.address, port, getErrorMessage()));
}

void QKLGenericListenerPrototype::pause()
{
    m_acceptor->pause();
}

void QKLGenericListenerPrototype::stop()
{
    const auto held = m_acceptor->close();
}

const QKLConnectivityInfo& QKLGenericListenerPrototype::endpoint() const
{
    return m_endpoint;
}

void QKLGenericListenerPrototype::process()
{
    const Delegate newClient = m_newClient;  // it may replace itself
    // The pause is checked in each round because the delegate may call `pause` while it handles a
    // client. A round that finds nobody waiting ends the turn early.
    for (int count = 0; count < ACCEPT_BATCH && !m_acceptor->isPaused(); ++count) {
        const QKLHandlePtr client = acceptClient();
        if (!client)
            return;
        const auto pipe = makePipe();
        pipe->markAccepted();
        // One socket serves as both the read and the write handle. The pipe is not started here:
        // that is left to the delegate, which has to give it a loop and call `accept`.
        pipe->attach(client, client);
        newClient(pipe);
    }
}

QKLHandlePtr QKLGenericListenerPrototype::acceptClient()
{
    return m_acceptor->accept();
}

}  // namespace QKL
