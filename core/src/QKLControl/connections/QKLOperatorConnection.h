#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "QKLConnection/QKLFolderWatch.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLSecurity/QKLToken.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QKL {

class QKLTrafficLog;

/// The operator that creates sessions and credentials.
constexpr std::string_view SESSION_MANAGER = "sessionm";

/// One pipe, to a client or to another agent, presented as an operator. Packets from the pipe come to `send` and
/// go on to the accesser; messages from the accesser come to `handleIncoming` and go on to the pipe. A derived
/// class brings the protocol, and `QKLOperatorConnectionAsyncPrototype` or the synchronous form the reading.
class QKLOperatorConnectionPrototype : public QKLOperatorPrototype {
public:
    // What `processSpecial` answers.
    static constexpr int SPECIAL_HANDLED = 1;
    static constexpr int NOT_SPECIAL = 2;

    /// A `messageMode` other than 0 switches the pipe's framing on.
    QKLOperatorConnectionPrototype(const std::string& id, const Ref<QKLEventLoopPipePrototype>& pipe, int messageMode,
                                   const std::string& session);
    ~QKLOperatorConnectionPrototype() override;

    void init() override;
    /// Takes a message for the pipe. The connection's own come without an accesser.
    void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& accesser) override;
    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override;
    /// Switches the traffic log as the configuration says.
    int reconfigure() override;

    /// Takes a packet from the pipe.
    virtual void send(QKLMessage* message);
    /// Closes the pipe and ends the accesser; 0.
    virtual int close();
    /// Runs a command that is meant for the connection itself. The message stays the caller's.
    virtual int processSpecial(QKLMessage* message, bool fromSystem);
    /// Takes the message and posts it on the pipe, past every filter; 0, or the pipe's error.
    virtual int writeMessage(QKLMessage* message);
    /// Leaves packets for a raw stream, and comes back; 0, or an error.
    virtual int stopPacketMode() = 0;
    virtual int startPacketMode() = 0;
    /// What a raw stream reads and writes.
    virtual QKLHandlePtr getStreamModeHandle();
    /// Gives the bytes that follow the current packet to `handler`, until that has had enough; 0 or -1.
    virtual int startRawRead(const Ref<QKLTaskHandlerPrototype>& handler);
    /// How the name of the traffic log begins.
    virtual std::string getLogFilePrefix();

    const Ref<QKLEventLoopPipePrototype>& getPipe() const { return m_pipe; }
    /// Whether the pipe carries a raw stream.
    bool isStreaming() const;
    /// Closes once the client has been sent all that the peer of its stream wrote.
    void closeAfterStream(int exitCode);
    /// The status with which the peer of a stream ended, or left before it; 127 until then.
    int getExitCode() const { return m_exitCode; }
    void setExitCode(int exitCode) { m_exitCode = exitCode; }
    /// Whether the bytes of a file are under way on the pipe.
    bool isTransferringFile() const;
    /// Hands the pipe, on a later pass, to a stream that has waited for a file transfer.
    void fileTransferEnded();

protected:
    using Messages = std::vector<QKLMessageHolder>;

    // What the checks of a message answer.
    static constexpr int PASS = 0;
    static constexpr int REJECT =
        -1;  ///< a packet gets the last error data, else 414; a message for the pipe is dropped
    static constexpr int SWALLOW = 1;  ///< `m_pendingMessage`, if there is one, goes on in the packet's place

    /// The sender of the replies that a connection makes itself.
    static constexpr std::string_view OWN_SENDER = "system";
    static constexpr std::string_view GENERATE_PASS_ID = "gen_pass_id";

    /// Starts the pipe, which has its loop by now.
    virtual void initInternal() = 0;
    /// Filters a message for the pipe: anything but `PASS` drops it.
    virtual int handleIncomingInternal(QKLMessage* message) = 0;
    /// Checks and adjusts a packet from the pipe: `PASS`, below that as `REJECT`, above as `SWALLOW`.
    virtual int arrangePacketHeader(QKLMessage* message) = 0;
    /// Parks a copy of the message under `key`. The first for a session makes the request that looks it up.
    /// `SWALLOW`, or `REJECT` when nothing may wait now.
    virtual int add2WaitingMsgs(QKLMessage* message, const QKLSessionID& key);

    /// `PASS` when the session has its folder, with `token`, if given, read from there. For a session without
    /// one, `message`, if given, is parked until the session manager has been asked. Else `REJECT`.
    int checkSession(const QKLSessionID* sessionID, QKLToken* token, QKLMessage* message);
    /// Makes `m_pendingMessage` the request that looks a session up; 0.
    int getSession(const QKLSessionID& sessionID);
    /// Makes `m_pendingMessage` an empty request to the session manager, and returns the cursor for its command.
    QKLMessageIterator newSessionRequest();
    /// The same, with the request entered as the one that the messages under `key` wait for.
    QKLMessageIterator sessionmCmdHeader(const QKLSessionID& key);
    /// Takes out what waits under `key`, oldest first.
    Messages takeWaitingMsgs(const std::string& key);

    /// What waits for the session manager. Only a client that logs in or whose session is looked up has any.
    struct SessionWaits {
        std::map<std::string, Messages> waitingMessages;  ///< by session key, which is empty for a login
        std::map<std::string, std::string, std::less<>> pendingRequests;  ///< from request id to session key
    };
    /// Makes the records when there are none.
    SessionWaits& sessionWaits();
    /// Null while nothing waits.
    const SessionWaits* findSessionWaits() const { return m_sessionWaits.get(); }
    /// Lets go of the records once nothing waits, so that an idle client keeps none.
    void trimSessionWaits();

    /// Ends the accesser, or the loop when that is the connection's own. `disconnect` follows.
    void startToShutdown() const;
    /// Lets go of what `stopPacketMode` has set up, if anything.
    virtual void dropStream() {}
    /// Whether what the director sends for the client is dropped, as it is while a relayed stream runs.
    bool dropsMessages() const;
    /// Whether the peer is another agent, whose packets come from its own clients through routing.
    virtual bool speaksForOthers() const { return false; }
    /// Whether the connection is a link's, whose accesser takes all that it answers for answers of the far side.
    virtual bool answersForFarSide() const { return false; }

    /// Ends the traffic log and, with `on`, starts one in a new file; 0, also when no file can be made.
    int enableLogging(bool on, bool text);
    /// Enters bytes that came from the pipe into the traffic log.
    void pipeReadNotifier(const char* data, std::size_t length);

    Ref<QKLEventLoopPipePrototype> m_pipe;
    QKLSessionID m_session;
    std::unique_ptr<SessionWaits> m_sessionWaits;
    QKLMessageHolder m_pendingMessage;

private:
    struct Specials;

    static constexpr int NO_EXIT_CODE = 127;

    void reject(const QKLMessage& packet);
    void forward(QKLMessageHolder packet);
    void doClose();
    void pipeWriteNotifier(const char* data, std::size_t length);

    // Special commands. An int is the answer of `processSpecial`.
    Specials& specials();
    void transferFile(const QKLMessage& request, const QKLMessageIterator& command, bool fromSystem);
    /// Skips the raw bytes that follow a packet, if it is a write.
    void discardUpload(const QKLMessage& refused);
    int createSocket(const QKLMessage& request, QKLMessageIterator& command, bool fromSystem);
    int switchToRaw();
    /// Whether the message would make a connection or a link listen or switch, and its requester has no full
    /// access. Whoever does so hands the pipe and its session over to a process of this host, so a command that
    /// comes through routing needs it. It is taken no further than to the far end, which tells the requester.
    bool movesPipeUnduly(const QKLMessage& message) const;
    /// Whether a file transfer that another agent passes on is refused: it is meant for the files of the link, which
    /// only full access reaches, and raw bytes cannot be routed.
    bool reachesFilesUnduly(const QKLMessage& message) const;
    void deliverSpecial(QKLMessageHolder reply, const QKLMessage& request, bool fromSystem);

    std::shared_ptr<Specials> m_specials;  ///< they hold the connection until `doClose`
    std::unique_ptr<QKLTrafficLog> m_trafficLog;

    /// Every request needs the folder of `m_session`: where it is, and whether it can have gone since it was seen.
    struct {
        QKLSessionID id;
        std::string folder;
        Ref<QKLFolderWatch> clients;
        std::uint64_t changes = 0;  ///< of the clients' folder, before it was seen
    } m_checkedSession;
    int m_exitCode = NO_EXIT_CODE;
    bool m_closed = false;
    mutable bool m_shuttingDown = false;

protected:
    bool m_handlingSessionReply = false;
};

}  // namespace QKL
