// A message's life: making, copying, reading and writing it.
#include "QKLMessage/QKLMessage.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLMessage/QKLMessageHolder.h"
#include "QKLMessage/QKLPacketScanner.h"
#include "QKLMessage/QKLWireForms.h"

#include <cerrno>
#include <limits>
#include <new>

namespace QKL {

using namespace Detail;

namespace {

/// Enough for what a hop adds to a message (an origin, a token, a `src`), and for most new messages.
constexpr Tree::Size SPARE_ROOM{.nodes = 10, .bytes = 320};

/// The nodes of a packet are guessed from its length, but only of a short one: a long one may be a single value.
constexpr std::size_t BYTES_PER_NODE = 32;
constexpr std::size_t MAX_GUESSED_NODES = 256;

/// The most that is written on the stack before it joins the bytes that are sent.
constexpr std::size_t SMALL_PACKET = 2048;

bool findPacket(QKLPacketScanner& scanner, std::string_view bytes, std::size_t limit)
{
    switch (scanner.scan(bytes, limit)) {
    case QKLPacketScanner::Result::Complete:
        return true;
    case QKLPacketScanner::Result::Incomplete:
        setErrorMessage("The packet is truncated");
        break;
    case QKLPacketScanner::Result::TooLarge:
        setErrorMessage("The packet is longer than %d bytes", limit);
        break;
    case QKLPacketScanner::Result::Malformed:
        setErrorMessage("The bytes are no packet");
        break;
    }
    return false;
}

/// The way back is the way that the request came, less the last hop when that is where the reply goes first.
void addWayBack(QKLMessageIterator reply, const QKLMessageIterator& src, std::string_view origin)
{
    QKLMessageIterator dst = reply.append(Tag::Dst);
    if (const auto index = src.child(Tag::Index))
        dst.appendCopy(*index);

    std::size_t left = src.children(Tag::Target).count();
    for (const QKLMessageIterator hop : src.children(Tag::Target))
        if (--left > 0 || hop.value() != origin)
            dst.appendCopy(hop);

    if (!dst.firstElement())
        dst.remove();
}

}  // namespace

QKLMessage* QKLMsgFactory::createNew()
{
    return QKLMessage::allocate({.nodes = 1, .bytes = 0});
}

QKLMessage* QKLMsgFactory::createNew(const char* bytes, std::size_t length)
{
    return QKLMessage::parse({bytes, length}, MAX_PACKET_SIZE);
}

QKLMsgFactory* QKLMessage::getFactory()
{
    static QKLMsgFactory factory;
    return &factory;
}

QKLMessage* QKLMessage::allocate(Tree::Size size)
{
    const Tree::Size room{size.nodes + SPARE_ROOM.nodes, size.bytes + SPARE_ROOM.bytes};
    return new (::operator new(sizeof(QKLMessage) + room.storage())) QKLMessage(room);
}

void QKLMessage::release()
{
    this->~QKLMessage();
    ::operator delete(this);
}

std::size_t QKLMessage::isComplete(const char* bytes, std::size_t length)
{
    QKLPacketScanner scanner;
    const auto result = scanner.scan({bytes, length}, std::numeric_limits<std::size_t>::max());
    return result == QKLPacketScanner::Result::Complete ? scanner.length() : 0;
}

QKLMessage* QKLMsgFactory::createNew(const QKLPacketScanner& scanner, std::string_view bytes)
try {
    const std::string_view content = scanner.content(bytes);
    QKLMessageHolder message(
        QKLMessage::allocate({std::min(content.size() / BYTES_PER_NODE, MAX_GUESSED_NODES), content.size()}));
    const auto read = scanner.form() == WireForm::Binary ? readBinary : readText;
    return read(content, message->m_header, message->m_tree) ? message.release() : nullptr;
} catch (const std::bad_alloc&) {
    setErrorMessage("There is no memory for the packet");
    return nullptr;
}

QKLMessage* QKLMessage::parse(std::string_view bytes, std::size_t limit)
{
    QKLPacketScanner scanner;
    return findPacket(scanner, bytes, limit) ? QKLMsgFactory::createNew(scanner, bytes) : nullptr;
}

QKLMessage* QKLMessage::clone(int) const
{
    if (!m_tree.isMostlyWaste()) {
        QKLMessage* copy = allocate(m_tree.size());
        copy->m_header = m_header;
        copy->m_tree.assign(m_tree);
        return copy;
    }

    QKLMessageHolder compact(newMessage());
    compact->m_header = m_header;
    if (m_header.id)
        compact->setID(id());
    compact->m_tree.appendChildren(ROOT, m_tree, ROOT);
    return compact.release();
}

QKLMessage* QKLMessage::newMessage() const
{
    return QKLMsgFactory::createNew();
}

QKLMessage* QKLMessage::genReply(std::string_view sender) const
{
    QKLMessageHolder reply(newMessage());
    if (m_header.id)
        reply->setID(id());
    if (const auto requested = version())
        reply->setVersion(*requested);
    reply->setType(flags() & Flag::Complex);
    reply->setPriority(Priority::Reply);

    const std::string_view requester = origin();
    if (!sender.empty())
        reply->setOrigin(sender);
    if (!requester.empty())
        reply->setDestination(requester);
    if (const auto src = root().child(Tag::Src))
        addWayBack(reply->root(), *src, requester);
    reply->body();
    return reply.release();
}

std::unique_ptr<QKLMessageIterator> QKLMessage::newIterator() const
{
    return root().clone();
}

QKLMessageIterator QKLMessage::body()
{
    return root().childOrAppend(Tag::Data);
}

std::string QKLMessage::text() const
{
    return logText(m_header, m_tree);
}

int QKLMessage::serialize(std::string& bytes, WireForm form) const
{
    if (form == WireForm::Text) {
        appendText(m_header, m_tree, bytes);
        return 0;
    }
    // Room for the most it can take spares a walk through the tree to measure it. A small packet takes that room on
    // the stack, where nothing fills it before it is written; the string still grows by as much, and so as seldom.
    const std::size_t bound = binarySizeBound();
    if (bound <= SMALL_PACKET) {
        char packet[SMALL_PACKET];
        const std::size_t written = writeBinary(m_header, m_tree, packet);
        QKL_ASSERT(written <= bound);
        bytes.reserve(bytes.size() + bound);
        bytes.append(packet, written);
        return 0;
    }
    const std::size_t start = bytes.size();
    bytes.resize(start + bound);
    const std::size_t written = writeBinary(m_header, m_tree, bytes.data() + start);
    QKL_ASSERT(written <= bound);
    bytes.resize(start + written);
    return 0;
}

int QKLMessage::toBinary(char* buffer, std::size_t& size) const
{
    const std::size_t room = std::exchange(size, binarySize());
    if (!buffer || room < size)
        return BUFFER_TOO_SMALL;
    writeBinary(m_header, m_tree, buffer);
    return 0;
}

std::size_t QKLMessage::binarySize() const
{
    return Detail::binarySize(m_header, m_tree);
}

std::size_t QKLMessage::binarySizeBound() const
{
    return Detail::binarySizeBound(m_tree);
}

int QKLMessage::loadFile(const std::string& path)
try {
    const auto xml = readFile(path);
    if (!xml)
        return -1;
    const QKLMessageHolder loaded(newMessage());
    if (!readDataFile(*xml, loaded->m_tree)) {
        errno = EINVAL;
        return -1;
    }
    for (QKLMessageIterator replaced : root().children())
        replaced.remove();
    root().appendChildren(loaded->root());
    return 0;
} catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return NO_MEMORY;
}

int QKLMessage::saveFile(const std::string& path) const
{
    return writePrivateFile(path, fileText());
}

int QKLMessage::replaceFile(const std::string& path) const
{
    return replacePrivateFile(path, fileText());
}

std::string QKLMessage::fileText() const
{
    const auto data = root().child(Tag::Data);
    return data ? dataFileText(m_tree, data->m_node) : "<data/>\n";
}

}  // namespace QKL
