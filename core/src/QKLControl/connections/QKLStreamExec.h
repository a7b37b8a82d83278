// Joins a client to a process on this host by a raw stream.
//
// The process, the peer, connects to the client's stream socket. At the switch it receives there the handles of the
// stream (`QKLStreamPipePrototype::receiveHandles`). When it is done it writes two 32-bit integers to that socket:
// {not 0, 0} returns the connection to packets, and anything else ends the connection, the second being the exit
// status.
#pragma once

#include "QKLConnection/QKLListener.h"
#include "QKLControl/connections/QKLOperatorConnection.h"

#include <thread>

namespace QKL {

/// The `type` of create_socket.
enum class StreamMode {
    /// Switches as soon as the peer connects, with a notice to the client before the stream and another after it.
    Immediate = 0,
    /// Switches once the client has asked for it too, sends no notices, and opens the stream with one byte.
    Requested = 1,
    /// The far end of a requested stream. Like `Immediate`, but the peer gets the stream only after the client's
    /// first byte, and messages for the client are dropped meanwhile.
    Relayed = 2,
};

/// The listener on one connection's stream socket. It serves one peer at a time, and holds the connection until `stop`.
class QKLStreamExecSpecialPrototype : public QKLNamedPipeListenerPrototype {
public:
    explicit QKLStreamExecSpecialPrototype(const Ref<QKLOperatorConnectionPrototype>& connection);
    ~QKLStreamExecSpecialPrototype() override;

    /// Listens, unless it does already, and puts ok or the error into `reply`; 0 or -1.
    int createSocket(QKLMessageIterator& reply, StreamMode mode);
    /// The client's switch_to_raw.
    void requestSwitch();
    /// The pipe may be free for a stream that has waited for a file transfer.
    void transferEnded();
    /// For good: hangs up on the peer, and removes the socket.
    void stop() override;

    StreamMode mode() const { return m_mode; }
    bool isSwitched() const { return m_status == Status::Switched; }
    bool awaitsTransfer() const { return m_status == Status::TransferWaits; }

protected:
    void process() override;

private:
    class StatusReader;
    /// `TransferWaits`: the switch is due, but the pipe carries a file.
    enum class Status { Closed, Listening, PeerWaits, ClientWaits, TransferWaits, Switched };

    void switchToRaw();
    void statusReceived(std::int32_t first, std::int32_t second);
    void finishStream();
    /// Also waits for the worker, which ends as soon as the peer's socket does.
    void dropPeer();
    void abort(std::string_view reason);
    void sendStartNotice();
    void sendStopNotice();
    QKLMessageHolder newNotice() const;

    Ref<QKLOperatorConnectionPrototype> m_connection;
    StreamMode m_mode = StreamMode::Immediate;
    Status m_status = Status::Closed;
    Ref<QKLEventLoopPipePrototype> m_statusPipe;  ///< on the peer's socket
    Ref<StatusReader> m_statusReader;
    std::thread m_worker;
};

}  // namespace QKL
