#include "QKLControl/connections/QKLStreamExec.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace QKL {
namespace {

/// White space, which a side that still reads packets lets pass.
constexpr char OPENING_BYTE = '\n';

struct StreamExecWorkerParams {
    QKLHandlePtr streamHandle;
    QKLHandlePtr socketHandle;
    StreamMode mode;
};

/// Waits until the stream is ready for `event`; false when the peer's socket ends first.
bool awaitStream(const StreamExecWorkerParams& params, short event)
{
    pollfd watched[] = {{params.streamHandle->getHandle(), event, 0}, {params.socketHandle->getHandle(), 0, 0}};
    while (poll(watched, std::size(watched), -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return watched[1].revents == 0;
}

bool exchangeOpeningByte(const StreamExecWorkerParams& params, QKLIOPipePrototype& stream)
{
    char byte = OPENING_BYTE;
    if (params.mode == StreamMode::Requested)
        return awaitStream(params, POLLOUT) && stream.write(&byte, 1) == 0;
    if (params.mode == StreamMode::Relayed)
        return awaitStream(params, POLLIN) && stream.read(&byte, 1) == 1;
    return true;
}

/// A failure here means that the peer or the client has gone, which the loop sees for itself.
void streamReadWriteByte(StreamExecWorkerParams params)
{
    constexpr const char* NAME = "QKL::streamReadWriteByte";
    QKL_LOG(Info, "[%s] New Worker Thread for StreamExec is started", NAME);

    const auto stream = makeRef<QKLIOPipePrototype>();
    stream->attach(params.streamHandle, params.streamHandle);
    const auto peer = makeRef<QKLStreamPipePrototype>();
    peer->attach(params.socketHandle, params.socketHandle);
    if (exchangeOpeningByte(params, *stream))
        peer->sendHandles(*stream);

    QKL_LOG(Info, "[%s] Worker Thread for StreamExec gracefully finishing", NAME);
}

int failToListen(QKLMessageIterator& reply, int error, const std::string& text)
{
    QKLOperatorFunctionalPrototype::saddError(&reply, QKLErrors, ErrorCode::System, error, text);
    return -1;
}

}  // namespace

/// Reports the peer's status, or its end, once. It does not hold the listener, which dismisses it in time.
class QKLStreamExecSpecialPrototype::StatusReader : public QKLTaskHandlerPrototype {
public:
    explicit StatusReader(QKLStreamExecSpecialPrototype* special) : m_special(special) {}

    void dismiss() { m_special = nullptr; }

    void handle(QKLMessage* message) override { message->release(); }
    void closed(int code) override { report(0, code); }

    bool readFinished(const char* data, std::size_t length, std::size_t& used) override
    {
        std::int32_t status[2];
        used = length < sizeof status ? 0 : sizeof status;
        if (used == 0)
            return false;
        std::memcpy(status, data, sizeof status);
        report(status[0], status[1]);
        return true;
    }

private:
    void report(std::int32_t first, std::int32_t second)
    {
        if (const Ref<QKLStreamExecSpecialPrototype> special = std::exchange(m_special, nullptr))
            special->statusReceived(first, second);
    }

    QKLStreamExecSpecialPrototype* m_special;
};

QKLStreamExecSpecialPrototype::QKLStreamExecSpecialPrototype(const Ref<QKLOperatorConnectionPrototype>& connection)
    : m_connection(connection)
{
}

QKLStreamExecSpecialPrototype::~QKLStreamExecSpecialPrototype()
{
    dropPeer();
}

int QKLStreamExecSpecialPrototype::createSocket(QKLMessageIterator& reply, StreamMode mode)
{
    m_mode = mode;
    if (m_status == Status::Closed) {
        QKLConnectivityInfo socket;
        if (QKLInstanceFolders::getClient(m_connection->getID()).streamSocket(socket.address) != 0) {
            const int error = errno;
            return failToListen(reply, error, "Can't get stream socket path for the client");
        }
        if (listen(&socket, m_connection->getEventLoop()) != 0) {
            const int error = errno;
            return failToListen(reply, error, "Can't listen on stream socket : " + socket.address);
        }
        m_status = Status::Listening;
    }
    QKLOperatorFunctionalPrototype::addOk(&reply);
    return 0;
}

void QKLStreamExecSpecialPrototype::requestSwitch()
{
    if (m_mode != StreamMode::Requested)
        return;
    if (m_status == Status::Listening)
        m_status = Status::ClientWaits;
    else if (m_status == Status::PeerWaits)
        switchToRaw();
}

void QKLStreamExecSpecialPrototype::process()
{
    const Ref<QKLStreamExecSpecialPrototype> self(this);
    const QKLHandlePtr peer = acceptClient();
    if (!peer)
        return;
    pause();

    m_statusReader = makeRef<StatusReader>(this);
    m_statusPipe = makePipe();
    m_statusPipe->attach(peer, peer);
    m_statusPipe->initialize(m_connection->getEventLoop());
    if (m_statusPipe->startRawRead(m_statusReader) != 0 || m_statusPipe->accept() != 0)
        abort(getErrorMessage());
    else if (m_mode == StreamMode::Requested && m_status == Status::Listening)
        m_status = Status::PeerWaits;
    else
        switchToRaw();
}

void QKLStreamExecSpecialPrototype::transferEnded()
{
    if (m_status == Status::TransferWaits)
        switchToRaw();
}

void QKLStreamExecSpecialPrototype::switchToRaw()
{
    // The bytes of a file are no part of a stream, so it waits for them.
    if (m_connection->isTransferringFile()) {
        if (std::exchange(m_status, Status::TransferWaits) != Status::TransferWaits)
            QKL_LOG(Info, "The stream of %s waits for a file transfer to end", m_connection->getID());
        return;
    }
    sendStartNotice();
    if (m_connection->stopPacketMode() != 0)
        return abort(getErrorMessage());
    // The pipe keeps packets back until it returns to them. First in that line, the notice marks the stream's end.
    sendStopNotice();
    m_status = Status::Switched;
    try {
        m_worker = std::thread(streamReadWriteByte, StreamExecWorkerParams{m_connection->getStreamModeHandle(),
                                                                           m_statusPipe->getReadHandle(), m_mode});
    } catch (const std::system_error& error) {
        abort(error.what());
    }
}

void QKLStreamExecSpecialPrototype::statusReceived(std::int32_t first, std::int32_t second)
{
    // The peer is let go in the same turn of the loop as the stream ends: once it sees its socket close, what the
    // client sends is no longer relayed.
    dropPeer();
    if (first != 0 && second == 0) {
        finishStream();
    } else if (m_status != Status::Switched) {
        // It has had nothing of the client, whose connection goes on as it was.
        QKL_LOG(Info, "The peer of %s has left before its stream, with status %d", m_connection->getID(), second);
        m_connection->setExitCode(second);
        finishStream();
    } else {
        m_connection->closeAfterStream(second);
    }
}

void QKLStreamExecSpecialPrototype::finishStream()
{
    if (std::exchange(m_status, Status::Listening) == Status::Switched)
        m_connection->startPacketMode();
    if (listen(nullptr, nullptr) != 0)
        abort(getErrorMessage());
}

void QKLStreamExecSpecialPrototype::dropPeer()
{
    if (const auto reader = std::exchange(m_statusReader, nullptr))
        reader->dismiss();
    if (const auto pipe = std::exchange(m_statusPipe, nullptr))
        pipe->forceClose();
    if (m_worker.joinable())
        m_worker.join();
}

void QKLStreamExecSpecialPrototype::abort(std::string_view reason)
{
    const auto connection = m_connection;
    QKL_LOG(Error, "Closing %s, whose raw stream cannot be served: %s", connection->getID(), reason);
    connection->close();
}

void QKLStreamExecSpecialPrototype::stop()
{
    dropPeer();
    m_status = Status::Closed;
    m_connection.reset();
    QKLNamedPipeListenerPrototype::stop();
}

QKLMessageHolder QKLStreamExecSpecialPrototype::newNotice() const
{
    return QKLMessageHolder(m_connection->genPacket({}, Priority::Normal, "0", Version::Current));
}

void QKLStreamExecSpecialPrototype::sendStartNotice()
{
    if (m_mode == StreamMode::Requested)
        return;
    auto notice = newNotice();
    notice->body().append(Tag::StreamStarted).append(Tag::Value, m_connection->getID());
    m_connection->handleIncoming(notice.release(), nullptr);
}

void QKLStreamExecSpecialPrototype::sendStopNotice()
{
    if (m_mode == StreamMode::Requested)
        return;
    auto notice = newNotice();
    notice->body().append(Tag::StreamStopped);
    m_connection->handleIncoming(notice.release(), nullptr);
}

}  // namespace QKL
