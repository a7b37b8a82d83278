#pragma once

#include "QKLConnection/QKLBufferedPipe.h"
#include "QKLConnection/QKLByteQueue.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLMessageFifo.h"
#include "QKLMessage/QKLPacketScanner.h"

#include <functional>

namespace QKL {

/// What has arrived on a channel and what waits to leave by it. Blocking calls and the loop share one, which keeps
/// packets and raw bytes in order whoever handles them. On a pipe between threads it holds whole messages, and
/// counts those in place of bytes.
class QKLPacketStream : private noncopyable {
public:
    enum class Taken { Packet, Nothing, TooLarge, Malformed };
    /// Is shown bytes, and answers how many it has used.
    using RawReader = std::function<std::size_t(std::string_view)>;

    /// Starts afresh on `channel`. What was put before there was a channel is kept for it.
    void use(QKLChannel* channel);

    void setForm(WireForm form);
    /// Writes text until a binary packet arrives, unless a form is set.
    void answerInKind();
    void setLimit(std::size_t limit);
    std::size_t limit() const { return m_limit; }
    void setNotifiers(QKLBufferedPipePrototype::Notifier written, QKLBufferedPipePrototype::Notifier read);

    /// Reads once; false when nothing came.
    bool receive();
    /// Reads all that has arrived by now.
    void receiveAll();
    /// Reads what a peer that has hung up left behind, and ends the input.
    void receiveRest();
    /// Ends the input here and now, without what it still holds.
    void dropInput(int failure);
    bool hasEnded() const { return m_ended; }
    /// Why the input ended or the output broke: an errno value, or 0.
    int failure() const { return m_failure; }

    std::uint64_t received() const { return m_received; }
    bool hasInput() const { return !m_input.empty() || (m_messages && !m_messages->arrived.empty()); }
    /// There is input that has not yet been found too short.
    bool hasNews() const { return hasInput() && !m_tooShort; }
    /// The input holds more than the white space that may follow a text packet.
    bool endsInsidePacket() const { return m_input.bytes().find_first_not_of(" \t\r\n") != std::string_view::npos; }
    /// Makes the input news again, for another kind of reader.
    void reconsider() { m_tooShort = false; }
    /// `TooLarge` and `Malformed` come with errno and the last error text set.
    Taken take(QKLMessageHolder& message);
    /// The reader may use the pipe, and even close it.
    void takeRaw(const RawReader& reader);

    void put(QKLMessageHolder message);
    void put(std::string_view bytes);
    /// Writes what the peer takes at once. A failure breaks the output, which drops it, and ends the input.
    void flush();
    bool isBroken() const { return m_broken; }
    /// It hands whole messages to another thread, and so writes without a system call.
    bool carriesMessages() const { return m_messages != nullptr; }
    /// The end of the pipe between threads that it hands the messages to, or null.
    const QKLThreadEnd* threadEnd() const { return m_messages ? &m_messages->threadEnd : nullptr; }
    std::size_t waiting() const { return m_output.size() + (m_messages ? m_messages->unsent.size() : 0); }
    /// What the messages that wait to be handed to another thread take in memory.
    std::size_t unsentFootprint() const { return m_messages ? m_messages->unsent.footprint() : 0; }
    /// What waits to leave, by the memory that it takes: the bytes, and the messages for another thread.
    std::size_t waitingBytes() const { return m_output.size() + unsentFootprint(); }
    std::uint64_t written() const { return m_written; }

    // Each answers 0, or -1 with errno and the last error text set.
    /// Writes all. It reads meanwhile, so that two peers who write at once cannot block each other.
    int flushBy(QKLDeadline deadline);
    /// Waits for more input.
    int receiveBy(QKLDeadline deadline);

private:
    enum class Form { Binary, ChosenBinary, ChosenText, TextUntilBinary };

    bool receiveMessages();
    Taken takeMessage(QKLMessageHolder& message);
    Taken tooLarge() const;
    int sendBytes();
    int sendMessages();
    void clearInput();
    void clearOutput();
    void end(int failure);

    QKLChannel* m_channel = nullptr;
    QKLByteQueue m_input;
    QKLOutputQueue m_output;
    /// What only a pipe between threads uses.
    struct Messages {
        QKLThreadEnd& threadEnd;
        QKLMessageFifo arrived;
        QKLMessageFifo unsent;
    };
    std::unique_ptr<Messages> m_messages;  ///< null on a channel of bytes, such as every client's
    QKLPacketScanner m_scanner;
    struct Notifiers {
        QKLBufferedPipePrototype::Notifier written;
        QKLBufferedPipePrototype::Notifier read;
    };
    std::unique_ptr<Notifiers> m_notifiers;  ///< null unless a traffic log shows the bytes
    std::size_t m_limit = MAX_PACKET_SIZE;
    std::uint64_t m_received = 0;
    std::uint64_t m_written = 0;
    Form m_form = Form::Binary;
    int m_failure = 0;
    bool m_tooShort = false;
    bool m_ended = false;
    bool m_broken = false;
};

}  // namespace QKL
