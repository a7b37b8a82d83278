// The commands that a connection answers itself: file transfers and raw streams.
#include "QKLCommon/QKLLog.h"
#include "QKLControl/connections/QKLFileTransfer.h"
#include "QKLControl/connections/QKLStreamExec.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLAccessChecker.h"

namespace QKL {
namespace {

std::optional<QKLMessageIterator> commandOf(const QKLMessage& message)
{
    const auto data = message.root().child(Tag::Data);
    return data ? data->firstElement() : std::nullopt;
}

/// Whom a message is meant for at the other end of the pipe.
std::optional<std::string_view> farTarget(const QKLMessage& message)
{
    const auto section = message.root().child(Tag::Dst);
    return section ? section->value(Tag::Target) : std::nullopt;
}

/// Whether a message is for the file transfers at the other end of the pipe, or else at this end.
bool isForFiles(const QKLMessage& message)
{
    const auto far = farTarget(message);
    return (far ? *far : message.destination()) == FILE_TRANSFER;
}

std::optional<StreamMode> modeIn(const QKLMessageIterator& command)
{
    const int mode = command.contains(Tag::Type) ? command.intValue(Tag::Type).value_or(-1) : 0;
    if (mode < static_cast<int>(StreamMode::Immediate) || mode > static_cast<int>(StreamMode::Relayed))
        return std::nullopt;
    return static_cast<StreamMode>(mode);
}

bool hasFullAccess(const QKLMessage& message)
{
    const QKLTokenHolder asSender(effectiveToken(message).value_or(QKLToken()));
    return QKLAccessChecker::getClientContext().hasFullAccess();
}

template <class Processor>
Ref<Processor> makeProcessor(QKLOperatorConnectionPrototype* connection)
{
    auto processor = makeRef<Processor>();
    processor->bind(connection->getID(), connection);
    return processor;
}

/// Closes a connection once the client has had all, and so has ended its side too, or has had time enough for it.
/// Until then it drops what the client sends, or the two could wait for each other, and a close over unread input
/// would reset the connection, with the last bytes that are still on their way.
class StreamCloser : public QKLTaskHandlerPrototype {
public:
    /// Seconds from the end of the output.
    static constexpr int PATIENCE = 5;

    explicit StreamCloser(const Ref<QKLOperatorConnectionPrototype>& connection)
        : m_connection(connection), m_limit(makeRef<Limit>(connection))
    {
    }

    void handle(QKLMessage* message) override { message->release(); }

    void writeFinished() override
    {
        m_connection->getPipe()->endOutput();
        m_connection->getEventLoop()->addHandler(m_limit);
    }

    void closed(int) override
    {
        m_connection->getEventLoop()->delHandler(m_limit);
        m_connection->close();
    }

    bool readFinished(const char*, std::size_t length, std::size_t& used) override
    {
        used = length;
        return false;
    }

private:
    class Limit : public QKLTimeoutHandlerPrototype {
    public:
        explicit Limit(const Ref<QKLOperatorConnectionPrototype>& connection)
            : QKLTimeoutHandlerPrototype(PATIENCE), m_connection(connection)
        {
        }

        void timeoutEvent(std::int64_t, unsigned) override { m_connection->close(); }

    private:
        const Ref<QKLOperatorConnectionPrototype> m_connection;
    };

    const Ref<QKLOperatorConnectionPrototype> m_connection;
    const Ref<Limit> m_limit;
};

}  // namespace

/// Made by the first special command, so that a connection without any costs a pointer.
struct QKLOperatorConnectionPrototype::Specials {
    explicit Specials(QKLOperatorConnectionPrototype* connection)
        : stat(makeProcessor<FileStat>(connection)),
          reader(makeProcessor<FileReader>(connection)),
          writer(makeProcessor<FileWriter>(connection)),
          streamExec(makeRef<QKLStreamExecSpecialPrototype>(connection))
    {
    }
    ~Specials() { streamExec->stop(); }

    Ref<FTProcessorPrototype> processorFor(std::string_view command) const
    {
        if (FileReader::serves(command))
            return reader;
        if (FileWriter::serves(command))
            return writer;
        return command == "get_size" ? stat : nullptr;
    }

    const Ref<FileStat> stat;
    const Ref<FileReader> reader;
    const Ref<FileWriter> writer;
    const Ref<QKLStreamExecSpecialPrototype> streamExec;
};

QKLOperatorConnectionPrototype::Specials& QKLOperatorConnectionPrototype::specials()
{
    if (!m_specials)
        m_specials = std::make_shared<Specials>(this);
    return *m_specials;
}

int QKLOperatorConnectionPrototype::processSpecial(QKLMessage* message, bool fromSystem)
{
    const bool addressed = message->destination() == FILE_TRANSFER;
    if (!fromSystem && !m_closed && speaksForOthers() && (movesPipeUnduly(*message) || reachesFilesUnduly(*message))) {
        deliverSpecial(makeErrorReply(*message, addressed ? FILE_TRANSFER : OWN_SENDER, ErrorCode::Unauthorized),
                       *message, fromSystem);
        return SPECIAL_HANDLED;
    }
    const auto passingTo = fromSystem ? farTarget(*message) : std::nullopt;
    const bool forFiles = passingTo ? *passingTo == FILE_TRANSFER : addressed;
    if ((!m_specials && !addressed && !forFiles) || m_closed)
        return NOT_SPECIAL;
    auto command = commandOf(*message);
    if (!command)
        return NOT_SPECIAL;

    const Ref<QKLOperatorConnectionPrototype> self(this);
    const std::string_view name = command->name();
    if (name == "switch_to_raw")
        return m_specials ? switchToRaw() : NOT_SPECIAL;
    if (name == "create_socket" && forFiles)
        return createSocket(*message, *command, fromSystem);

    // Raw bytes cannot be routed. Whichever end of the pipe ran such a command would take packets for them.
    const bool movesBytes = addressed && (FileReader::serves(name) || FileWriter::serves(name));
    const bool runsHere = forFiles && !passingTo;
    if (fromSystem && (movesBytes || (runsHere && !hasFullAccess(*message))))
        deliverSpecial(makeErrorReply(*message, FILE_TRANSFER, ErrorCode::Unauthorized), *message, fromSystem);
    else if (runsHere)
        transferFile(*message, *command, fromSystem);
    else
        return NOT_SPECIAL;
    return SPECIAL_HANDLED;
}

bool QKLOperatorConnectionPrototype::movesPipeUnduly(const QKLMessage& message) const
{
    const auto command = commandOf(message);
    if (!command)
        return false;
    const std::string_view name = command->name();
    const bool movesPipe = name == "switch_to_raw" || (name == "create_socket" && isForFiles(message));
    return movesPipe && !hasFullAccess(message);
}

bool QKLOperatorConnectionPrototype::reachesFilesUnduly(const QKLMessage& message) const
{
    const auto command = commandOf(message);
    if (!command || message.destination() != FILE_TRANSFER)
        return false;
    const std::string_view name = command->name();
    if (name == "create_socket" || name == "switch_to_raw")
        return false;
    return FileReader::serves(name) || FileWriter::serves(name) || !hasFullAccess(message);
}

void QKLOperatorConnectionPrototype::transferFile(const QKLMessage& request, const QKLMessageIterator& command,
                                                  bool fromSystem)
{
    const auto processor = specials().processorFor(command.name());
    if (!processor)
        return deliverSpecial(makeErrorReply(request, FILE_TRANSFER, ErrorCode::InvalidPacket, "Command is absent"),
                              request, fromSystem);

    auto reply = makeReply(request, FILE_TRANSFER);
    auto answer = reply->body().append(command.name());
    if (processor->process(command, answer) != FTProcessorPrototype::ANSWER_LATER)
        deliverSpecial(std::move(reply), request, fromSystem);
}

void QKLOperatorConnectionPrototype::discardUpload(const QKLMessage& refused)
{
    const auto command = commandOf(refused);
    if (!m_closed && refused.destination() == FILE_TRANSFER && command && FileWriter::serves(command->name()))
        Ref<FileWriter>(specials().writer)->discard(*command);
}

void QKLOperatorConnectionPrototype::deliverSpecial(QKLMessageHolder reply, const QKLMessage& request, bool fromSystem)
{
    if (!fromSystem)
        return handleIncoming(reply.release(), nullptr);
    const auto accesser = m_Accesser;
    if (!accesser || !hasFlag(request, Flag::WantsReply))
        return;
    // The link finds the way back of an answer from the far side by the names that it has pushed onto the request's
    // `src`, and the far side hands back all of them. `genReply` leaves out the last one, the requester's.
    if (const auto source = request.root().child(Tag::Src); source && answersForFarSide()) {
        auto destination = reply->root().childOrAppend(Tag::Dst);
        destination.removeChild(Tag::Target);
        destination.appendValues(Tag::Target, source->values(Tag::Target));
    }
    accesser->send(reply.release(), Write::Default);
}

int QKLOperatorConnectionPrototype::createSocket(const QKLMessage& request, QKLMessageIterator& command,
                                                 bool fromSystem)
{
    auto reply = makeReply(request, FILE_TRANSFER);
    auto answer = reply->body().append(command.name());
    const auto mode = fromSystem ? StreamMode::Requested : modeIn(command);
    if (!mode) {
        QKLOperatorFunctionalPrototype::saddError(&answer, QKLErrors, ErrorCode::InvalidPacket, "unknown stream mode");
    } else if (specials().streamExec->createSocket(answer, *mode) == 0 && fromSystem) {
        // This end is ready. The answer is that of the other end, which is asked for its half of the stream.
        command.setInt(static_cast<int>(StreamMode::Relayed), Tag::Type);
        return NOT_SPECIAL;
    }
    deliverSpecial(std::move(reply), request, fromSystem);
    return SPECIAL_HANDLED;
}

int QKLOperatorConnectionPrototype::switchToRaw()
{
    const auto streamExec = m_specials->streamExec;
    streamExec->requestSwitch();
    return streamExec->mode() == StreamMode::Relayed || m_closed ? SPECIAL_HANDLED : NOT_SPECIAL;
}

bool QKLOperatorConnectionPrototype::isStreaming() const
{
    return m_specials && m_specials->streamExec->isSwitched();
}

bool QKLOperatorConnectionPrototype::isTransferringFile() const
{
    return m_specials && (m_specials->reader->isBusy() || m_specials->writer->isBusy());
}

void QKLOperatorConnectionPrototype::fileTransferEnded()
{
    if (!m_specials || !m_specials->streamExec->awaitsTransfer())
        return;
    // The pipe lets go of a transfer only once its handler has returned.
    getEventLoop()->invoke([self = Ref<QKLOperatorConnectionPrototype>(this)] {
        if (self->m_specials && !self->m_closed)
            self->m_specials->streamExec->transferEnded();
    });
}

bool QKLOperatorConnectionPrototype::dropsMessages() const
{
    return isStreaming() && m_specials->streamExec->mode() == StreamMode::Relayed;
}

void QKLOperatorConnectionPrototype::closeAfterStream(int exitCode)
{
    const Ref<QKLOperatorConnectionPrototype> self(this);
    QKL_LOG(Info, "The stream of %s has ended with status %d", m_id, exitCode);
    m_exitCode = exitCode;

    // To the client the stream ends with the connection, so no packet may follow its last byte.
    m_pipe->holdPackets(true);
    dropStream();
    const auto closer = makeRef<StreamCloser>(self);
    if (m_pipe->startRawRead(closer) != 0 || m_pipe->startRawWrite(closer, {}) != 0)
        close();
}

}  // namespace QKL
