// Where the outputs of a request's commands gather until the reply is due. Each command writes into a scratch
// message of its own, a "part"; a sink makes one reply of all parts, or one or more replies of each.
#pragma once

#include "QKLControl/operators/QKLOperator.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QKL::Replies {

/// One reply under construction.
class Reply {
public:
    Reply(const QKLMessage& request, QKLOperatorPrototype& sender);
    /// With the id that the request had when it came, whatever id a command is running under now.
    Reply(const QKLMessage& request, std::string_view requestID, QKLOperatorPrototype& sender);

    std::size_t size() const { return m_message->binarySize(); }
    void addFlags(int flags) { QKL::addFlags(*m_message, flags); }
    /// A cursor on a new element `name` of the body, in the sender's namespace; without a name, on the body.
    QKLMessageIterator part(std::string_view name);
    /// Adds the flags of `output`, and its elements below `part(name)`, which it returns.
    QKLMessageIterator merge(const QKLMessage& output, std::string_view name);
    /// Forgets all that was added.
    void clear();
    /// Posts the reply, if the request wants one.
    void send();

private:
    QKLOperatorPrototype& m_sender;
    QKLMessageHolder m_message;
    const int m_pristineFlags;
    const bool m_wanted;
};

class Debit : private noncopyable {
public:
    virtual ~Debit() = default;

    /// Adds an output, which is to appear under the element `name`.
    virtual void put(QKLMessageHolder part, std::string_view name) = 0;
    /// Drops every output so far.
    virtual void flush() = 0;
    /// Posts the outputs; the last reply is a final one.
    virtual void send() = 0;
};

/// Merges all outputs into one reply. One that would take it to `REPLY_LIMIT` turns it into an error.
class Solid final : public Debit {
public:
    static constexpr std::size_t REPLY_LIMIT = 16 << 20;

    Solid(const QKLMessage& request, QKLOperatorPrototype& sender) : m_reply(request, sender) {}

    void put(QKLMessageHolder part, std::string_view name) override;
    void flush() override { m_reply.clear(); }
    void send() override { m_reply.send(); }

private:
    Reply m_reply;
    std::size_t m_sizeAtMost = REPLY_LIMIT;  ///< of the reply
};

namespace multipart {
class Answer;
}

/// Sends each output as a reply of its own. One above `PIECE_SIZE` waits in a file and goes out in pieces.
/// Outputs go out once those that wait here take more than `PIECE_SIZE`, the newest excepted, so that little waits
/// whatever their number; sending blocks while the way to the reader is full, and so the commands run at the pace
/// of the reader.
class Chunks final : public Debit {
public:
    static constexpr std::size_t PIECE_SIZE = 1 << 20;

    Chunks(const QKLMessage& request, QKLOperatorPrototype& sender);
    ~Chunks() override;

    void put(QKLMessageHolder part, std::string_view name) override;
    /// Drops the outputs that have not gone yet.
    void flush() override;
    void send() override;

private:
    struct Waiting {
        std::unique_ptr<multipart::Answer> answer;
        std::size_t size;
    };

    /// Sends the oldest output that waits.
    void sendOldest(bool moreFollows);

    const QKLMessage& m_request;
    const std::string m_requestID;  ///< the outputs leave while the commands run under ids of their own
    QKLOperatorPrototype& m_sender;
    std::deque<Waiting> m_waiting;
    std::size_t m_waitingSize = 0;
    std::optional<Reply> m_failure;  ///< the error that ends the reply, in place of what is left
};

}  // namespace QKL::Replies
