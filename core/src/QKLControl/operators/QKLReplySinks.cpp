#include "QKLControl/operators/QKLReplySinks.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>
#include <cstdio>

namespace QKL::Replies {

namespace {

/// The most bytes that an element without a value takes beside its name, its namespace and its children.
constexpr std::size_t ELEMENT_OVERHEAD = 24;

void addSystemError(QKLMessageIterator at, int number, std::string_view text)
{
    QKLOperatorFunctionalPrototype::saddError(&at, QKLErrors, ErrorCode::System, number, text);
}

}  // namespace

Reply::Reply(const QKLMessage& request, QKLOperatorPrototype& sender)
    : m_sender(sender),
      m_message(request.genReply(sender.getID())),
      m_pristineFlags(m_message->flags()),
      m_wanted(hasFlag(request, Flag::WantsReply))
{
}

Reply::Reply(const QKLMessage& request, std::string_view requestID, QKLOperatorPrototype& sender)
    : Reply(request, sender)
{
    if (!requestID.empty())
        m_message->setID(requestID);
}

QKLMessageIterator Reply::part(std::string_view name)
{
    auto body = m_message->body();
    if (name.empty())
        return body;
    m_sender.applyNamespace(body);
    return body.append(name);
}

QKLMessageIterator Reply::merge(const QKLMessage& output, std::string_view name)
{
    if (output.flags() != 0)
        addFlags(output.flags());
    auto element = part(name);
    element.appendChildren(output.root());
    return element;
}

void Reply::clear()
{
    for (auto element : m_message->body().children())
        element.remove();
    m_message->setType(m_pristineFlags);
    m_message = copyOf(*m_message);  // a message keeps the memory of what is removed from it
}

void Reply::send()
{
    if (m_wanted)
        m_sender.post(m_message.release());
}

void Solid::put(QKLMessageHolder part, std::string_view name)
{
    // Measuring walks the whole reply, so it waits until the sum of the parts comes near the limit.
    const std::size_t size = part->binarySize();
    if (m_sizeAtMost + size >= REPLY_LIMIT)
        m_sizeAtMost = m_reply.size();
    if (m_sizeAtMost + size < REPLY_LIMIT) {
        const auto element = m_reply.merge(*part, name);
        m_sizeAtMost += size + name.size() + element.namespaceName().size() + ELEMENT_OVERHEAD;
        return;
    }

    flush();
    m_sizeAtMost = REPLY_LIMIT;
    addSystemError(m_reply.part(name), ErrorCode::LimitExceeded, "packet size exceeds the limit");
}

namespace multipart {

/// The output of one command.
class Answer : private noncopyable {
public:
    explicit Answer(std::string_view name) : m_name(name) {}
    virtual ~Answer() = default;

    /// When it could not be sent, the final error that is to end the request once all else of it has gone.
    virtual std::optional<Reply> send(const QKLMessage& request, std::string_view id, QKLOperatorPrototype& sender,
                                      bool moreFollows) = 0;

protected:
    const std::string m_name;
};

namespace {

class Short final : public Answer {
public:
    Short(QKLMessageHolder part, std::string_view name) : Answer(name), m_part(std::move(part)) {}

    std::optional<Reply> send(const QKLMessage& request, std::string_view id, QKLOperatorPrototype& sender,
                              bool moreFollows) override
    {
        Reply reply(request, id, sender);
        reply.merge(*m_part, m_name);
        if (moreFollows)
            reply.addFlags(Flag::More);
        reply.send();
        return std::nullopt;
    }

private:
    const QKLMessageHolder m_part;
};

class Big final : public Answer {
public:
    Big(QKLMessageHolder part, std::string_view name) : Answer(name), m_flags(part->flags())
    {
        std::string bytes;
        part->setVersion(Version::Current);  // the pieces make up a packet of its own, which says how it is written
        part->serialize(bytes);
        part.reset();
        m_size = bytes.size();
        if (TemporaryFile::generateTmpName(m_path) != 0 || writePrivateFile(m_path, bytes) != 0)
            m_writeError = errno != 0 ? errno : EIO;
    }
    ~Big() override
    {
        if (!m_path.empty())
            removeFile(m_path);
    }

    std::optional<Reply> send(const QKLMessage& request, std::string_view id, QKLOperatorPrototype& sender,
                              bool moreFollows) override
    {
        const int error = m_writeError != 0 ? m_writeError : sendPieces(request, id, sender, moreFollows);
        if (error == 0)
            return std::nullopt;

        QKL_LOG(Error, "[%s] Cannot spool the answer to %s in %s: %s", QKL_FUNCTION, id, m_path,
                formatWin32Error(error));
        Reply failure(request, id, sender);
        addSystemError(failure.part(m_name), error, formatWin32Error(error));
        return failure;
    }

private:
    /// 0, or an errno value.
    int sendPieces(const QKLMessage& request, std::string_view id, QKLOperatorPrototype& sender, bool moreFollows) const
    {
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(m_path.c_str(), "rbe"), std::fclose);
        if (!file)
            return errno;

        std::string bytes;
        for (std::size_t index = 0, left = m_size; left > 0; ++index) {
            bytes.resize(std::min(left, Chunks::PIECE_SIZE));
            if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
                return std::ferror(file.get()) ? errno : EIO;
            left -= bytes.size();

            Reply reply(request, id, sender);
            reply.addFlags(m_flags | pieceFlags(index == 0, left == 0, moreFollows));
            auto piece = reply.part(m_name).append(Tag::Piece);
            piece.setInt(static_cast<std::int64_t>(index), Tag::Index);
            piece.setBinary(bytes, Tag::Data);
            reply.send();
        }
        return 0;
    }

    static int pieceFlags(bool first, bool last, bool moreFollows)
    {
        if (last)
            return Flag::MultiPart | Flag::LastPiece | (moreFollows ? Flag::More : 0);
        return Flag::MultiPart | Flag::More | (first ? Flag::FirstPiece : 0);
    }

    const int m_flags;
    std::string m_path;
    std::size_t m_size = 0;
    int m_writeError = 0;
};

}  // namespace

}  // namespace multipart

Chunks::Chunks(const QKLMessage& request, QKLOperatorPrototype& sender)
    : m_request(request), m_requestID(request.id()), m_sender(sender)
{
}

Chunks::~Chunks() = default;

void Chunks::put(QKLMessageHolder part, std::string_view name)
{
    if (m_failure)
        return;
    const std::size_t size = part->binarySize();
    // Those before a large one go first, so that no more than one output is spooled at a time.
    while (!m_waiting.empty() && m_waitingSize + size > PIECE_SIZE && !m_failure)
        sendOldest(true);
    if (m_failure)
        return;

    if (size <= PIECE_SIZE)
        m_waiting.push_back({std::make_unique<multipart::Short>(std::move(part), name), size});
    else
        m_waiting.push_back({std::make_unique<multipart::Big>(std::move(part), name), size});
    m_waitingSize += size;
}

void Chunks::flush()
{
    m_waiting.clear();
    m_waitingSize = 0;
}

void Chunks::send()
{
    if (m_waiting.empty() && !m_failure)
        return Reply(m_request, m_requestID, m_sender).send();
    while (!m_waiting.empty() && !m_failure)
        sendOldest(m_waiting.size() > 1);
    if (m_failure)
        m_failure->send();
}

void Chunks::sendOldest(bool moreFollows)
{
    const Waiting oldest = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_waitingSize -= oldest.size;
    if (auto failure = oldest.answer->send(m_request, m_requestID, m_sender, moreFollows))
        m_failure.emplace(std::move(*failure));
}

}  // namespace QKL::Replies
