#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLMessage/QKLMessageHeader.h"
#include "QKLMessage/QKLMessageIterator.h"
#include "QKLMessage/QKLSessionID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

namespace Flag {
constexpr int More = 1;         ///< more replies follow
constexpr int WantsReply = 2;   ///< a request
constexpr int Reposted = 4;     ///< a request that its operator hands back with a new timeout
constexpr int NewTimeout = 8;   ///< with `More`: announces a new timeout
constexpr int Complex = 16;     ///< a sub-request that is cancelled when its sender's instance is lost
constexpr int Event = 32;       ///< an event
constexpr int FirstPiece = 64;  ///< of a spooled answer
constexpr int LastPiece = 128;  ///< of a spooled answer
constexpr int MultiPart = 256;  ///< a request that accepts several replies; a piece of a spooled answer
}  // namespace Flag

/// Lower is more urgent.
namespace Priority {
constexpr int Normal = 0;
constexpr int Session = -3000;  ///< logins and other requests to the session manager
constexpr int Reply = -6000;    ///< replies, cancels and request reports
constexpr int System = -10000;
}  // namespace Priority

namespace Version {
constexpr int Framing = 30000;     ///< the first that reads binary packets
constexpr int Categories = 30001;  ///< the first that knows vocabulary categories
constexpr int Compat = 30003;      ///< what the compatibility module speaks
constexpr int Modern = 40000;      ///< older clients get the compatibility configuration and vocabulary
constexpr int Current = 40500;
}  // namespace Version

constexpr std::size_t MAX_PACKET_SIZE = 32 << 20;
constexpr int MAX_PACKET_DEPTH = 64;

enum class WireForm { Text, Binary };

class QKLPacketScanner;

struct QKLMsgFactory {
    /// An empty message with no header field set.
    static QKLMessage* createNew();
    /// The message of the packet, in either form, at the start of the bytes; null, with the last error text
    /// set, when it cannot be read or breaks a limit.
    static QKLMessage* createNew(const char* bytes, std::size_t length);
    /// The same for the packet that `scanner` has found complete in `bytes`, which it has been shown.
    static QKLMessage* createNew(const QKLPacketScanner& scanner, std::string_view bytes);
};

/// A request, reply or event: a header and a tree of elements. Origin, targets, session, `src` and `dst` are
/// ordinary elements at the root. Whoever is handed a new message owns it and puts it into a `QKLMessageHolder`.
///
/// A message belongs to one thread at a time, but any number may read one that nobody changes. What is removed or
/// overwritten keeps its memory, since views of it stay valid: replace a long-lived, much edited message by its clone.
class QKLMessage final : private noncopyable {
public:
    static constexpr int NO_MEMORY = -2;
    static constexpr int BUFFER_TOO_SMALL = -2;

    static QKLMsgFactory* getFactory();
    /// The length of the packet at the start of the bytes; 0 while it is incomplete.
    static std::size_t isComplete(const char* bytes, std::size_t length);

    QKLMessage* clone(int = 0) const;
    QKLMessage* newMessage() const;
    /// The reply to this request, with an empty `data`, addressed back along the way that the request came.
    QKLMessage* genReply(std::string_view sender) const;
    void release();

    /// A cursor at the root. One taken from a constant message is only for reading.
    QKLMessageIterator root() const;
    std::unique_ptr<QKLMessageIterator> newIterator() const;
    /// A cursor on `data`, which is added when it is missing.
    QKLMessageIterator body();
    void setRootName(const char* name);  ///< "packet", or null for none

    // The header and the addresses. What is unset reads as 0 or empty.
    std::string_view id() const;  ///< until the next `setID`
    int flags() const { return static_cast<int>(m_header.get(Detail::Header::Flags).value_or(0)); }
    int priority() const;
    std::optional<int> version() const;
    int timeout() const;
    std::optional<int> timeoutLimit() const;
    bool wantsProgress() const;
    bool wantsLogging() const;
    std::string_view origin() const;
    std::string_view destination() const;  ///< the first target
    std::vector<std::string> targets() const;
    bool hasTarget(std::string_view name) const;

    // The same with results: 0 with the argument filled, or -1 when the field is unset.
    int getID(std::string& id) const;
    int getType(int& flags) const;
    int getPriority(int& priority) const;
    int getVersion(int& version) const;
    int getTimestamp(std::int64_t& seconds) const;
    int getTimeout(int& seconds) const;
    int getTimeoutLimit(int& seconds) const;
    int getReportProgress(bool& wanted) const;
    int getLogging(bool& wanted) const;
    int getOrigin(std::string& origin) const;
    int getDestination(std::string& target) const;
    int getSessionID(QKLSessionID& session) const;

    int setID(std::string_view id, int mode = 0);
    int setType(int flags);
    int setPriority(int priority);
    int setVersion(int version);
    int setTimestamp(std::int64_t seconds);
    int setTimeout(int seconds);
    int setTimeoutLimit(int seconds);
    int setReportProgress(bool wanted);
    int setLogging(bool wanted);
    int setOrigin(std::string_view origin);
    int setDestination(std::string_view target);     ///< replaces all targets
    int addSubscriptionName(std::string_view name);  ///< adds a target unless it is there
    int setSessionID(const QKLSessionID& session);

    /// Indented XML for logs, with passwords and login records masked.
    std::string text() const;
    /// Appends the whole packet, as a pipe carries it, to `bytes`; 0.
    int serialize(std::string& bytes, WireForm form = WireForm::Binary) const;
    /// Sets `size` to the length of the binary packet and writes it; `BUFFER_TOO_SMALL` when it does not fit.
    int toBinary(char* buffer, std::size_t& size) const;
    std::size_t binarySize() const;
    /// About the memory that its elements take; unlike `binarySize`, it costs nothing to ask.
    std::size_t footprint() const { return m_tree.size().storage(); }
    /// At least `binarySize`, and much cheaper to find.
    std::size_t binarySizeBound() const;

    /// A file holds the `data` element alone. Loading replaces the tree: 0, `NO_MEMORY`, or -1 with errno set.
    int loadFile(const std::string& path);
    /// Writes a file that only its owner can read: 0, or -1 with errno set.
    int saveFile(const std::string& path) const;
    /// Like `saveFile`, but whenever the process dies, the file is wholly old or wholly new.
    int replaceFile(const std::string& path) const;

private:
    friend struct QKLMsgFactory;
    friend class QKLMessageIterator;

    /// One allocation holds the message and, behind it, room for a tree of `size` and a few more edits.
    static QKLMessage* allocate(Detail::Tree::Size size);
    explicit QKLMessage(Detail::Tree::Size room) : m_tree(this + 1, room) {}
    ~QKLMessage() = default;
    std::string fileText() const;
    /// The value of the first element of that id at the root; empty when there is none.
    std::string_view rootValue(Tag id) const;

    /// Like `QKLMsgFactory::createNew`, under any size limit.
    static QKLMessage* parse(std::string_view bytes, std::size_t limit);

    Detail::Header m_header;
    Detail::Tree m_tree;
};

inline QKLMessageIterator QKLMessage::root() const
{
    QKLMessageIterator cursor;
    cursor.m_message = const_cast<QKLMessage*>(this);
    return cursor;
}

inline Detail::Tree& QKLMessageIterator::tree() const
{
    return m_message->m_tree;
}

inline bool hasFlag(const QKLMessage& message, int flag)
{
    return (message.flags() & flag) != 0;
}

inline void addFlags(QKLMessage& message, int flags)
{
    message.setType(message.flags() | flags);
}

inline void clearFlags(QKLMessage& message, int flags)
{
    message.setType(message.flags() & ~flags);
}

}  // namespace QKL
