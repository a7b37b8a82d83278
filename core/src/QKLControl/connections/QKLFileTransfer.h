// The commands of "file_transfer", which is no operator: each connection answers them itself. A file's content is
// not part of a message. It follows a write request, or the reply to a read, on the pipe as raw bytes, so both sides
// have to agree on every byte of it, or they lose the packets that come next.
#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"
#include "QKLControl/connections/QKLUploads.h"

#include <list>

namespace QKL {

constexpr std::string_view FILE_TRANSFER = "file_transfer";

/// Runs one kind of command for one connection, which it holds until that closes.
class FTProcessorPrototype : public QKLTaskHandlerPrototype {
public:
    // What `process` answers.
    static constexpr int ANSWER_NOW = -1;
    static constexpr int ANSWER_LATER = 0;  ///< the processor sends a copy of the reply itself

    /// Comes before `process`. The id names the uploads folder.
    void bind(const std::string& connectionId, const Ref<QKLOperatorConnectionPrototype>& connection);

    /// Both cursors stand on the command's element.
    virtual int process(const QKLMessageIterator& request, QKLMessageIterator& reply) = 0;

    void handle(QKLMessage* message) override { message->release(); }
    void closed(int code) override;

protected:
    /// A range of an open file.
    struct Transfer {
        QKLHandlePtr file;
        std::string name;
        std::int64_t offset = 0;
        std::size_t due = 0;
    };

    // Each answers nothing when it has put an error into the reply.
    std::optional<QKLUploadPath> resolvePath(const QKLMessageIterator& request, QKLMessageIterator& reply) const;
    std::optional<Transfer> openTransfer(const QKLMessageIterator& request, QKLMessageIterator& reply, int flags) const;

    std::string m_connectionId;
    Ref<QKLOperatorConnectionPrototype> m_connection;
};

class FileStat : public FTProcessorPrototype {
public:
    int process(const QKLMessageIterator& request, QKLMessageIterator& reply) override;
};

/// Reads no faster than the client does: a block of the file is fetched when the one before it has left.
class FileReader : public FTProcessorPrototype {
public:
    static bool serves(std::string_view command) { return command == "read" || command == "read_block"; }

    int process(const QKLMessageIterator& request, QKLMessageIterator& reply) override;
    void writeFinished() override;
    bool isBusy() const { return !m_downloads.empty(); }

private:
    struct Download : Transfer {
        QKLMessageHolder reply;
    };

    void startDownloads();
    /// Sends the reply and the first block; true when no more is to follow.
    bool begin(Download& download);
    /// Shorter than was due when the file has shrunk; nothing, with errno set, when it cannot be read.
    static std::optional<std::string> nextBlock(Download& download);

    std::list<Download> m_downloads;  ///< the first is under way
};

/// Takes the announced bytes off the pipe, also when it has no use for them.
class FileWriter : public FTProcessorPrototype {
public:
    static bool serves(std::string_view command) { return command == "write" || command == "write_block"; }

    int process(const QKLMessageIterator& request, QKLMessageIterator& reply) override;
    bool readFinished(const char* data, std::size_t length, std::size_t& used) override;
    bool isBusy() const { return m_upload.due != 0; }
    /// Skips the bytes of a write that has been refused; closes the connection when nobody can tell where they end.
    void discard(const QKLMessageIterator& request);

private:
    void receive(Transfer upload);
    /// False, with errno set, when not all went into the file.
    bool store(std::string_view bytes);
    void answer();

    Transfer m_upload;  ///< without a file while bytes are discarded
    std::size_t m_size = 0;
    QKLMessageHolder m_reply;
};

}  // namespace QKL
