#include "QKLControl/connections/QKLFileTransfer.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace QKL {
namespace {

constexpr std::size_t BLOCK_SIZE = 256 << 10;
/// Reads wait only when they were parked, or come through a pipe that the loop does not read.
constexpr std::size_t MAX_WAITING_READS = 64;

template <class... Args>
std::nullopt_t fail(QKLMessageIterator reply, int code, const Args&... arguments)
{
    QKLOperatorFunctionalPrototype::saddError(&reply, QKLErrors, code, arguments...);
    return std::nullopt;
}

/// With the text of errno.
std::nullopt_t failOnFile(const QKLMessageIterator& reply, int code, const std::string& name)
{
    return fail(reply, code, name, formatWin32Error(errno));
}

/// The command's element in a reply.
QKLMessageIterator answerIn(QKLMessage& reply)
{
    return *reply.body().firstElement();
}

std::int64_t sizeOf(const QKLHandle& file)
{
    struct stat status {};
    return fstat(file.getHandle(), &status) == 0 ? status.st_size : 0;
}

}  // namespace

void FTProcessorPrototype::bind(const std::string& connectionId, const Ref<QKLOperatorConnectionPrototype>& connection)
{
    m_connectionId = connectionId;
    m_connection = connection;
}

void FTProcessorPrototype::closed(int)
{
    m_connection->close();
}

std::optional<QKLUploadPath> FTProcessorPrototype::resolvePath(const QKLMessageIterator& request,
                                                               QKLMessageIterator& reply) const
{
    if (std::string folder; getClientUploads(m_connectionId, folder, true) == 0) {
        if (auto path = QKLUploadPath::make(std::move(folder), request.value(Tag::Path).value_or("")))
            return path;
    }
    return fail(reply, ErrorCode::InvalidPacket, "file path is absent");
}

std::optional<FTProcessorPrototype::Transfer>
FTProcessorPrototype::openTransfer(const QKLMessageIterator& request, QKLMessageIterator& reply, int flags) const
{
    const auto path = resolvePath(request, reply);
    if (!path)
        return std::nullopt;
    const auto size = request.intValue(Tag::Size);
    if (!size || *size < 0)
        return fail(reply, ErrorCode::InvalidPacket, size ? "size is negative" : "size is absent");
    const auto offset = request.int64Value(Tag::Offset);
    if (!offset || *offset < 0)
        return fail(reply, ErrorCode::InvalidPacket, offset ? "offset is negative" : "offset is absent");

    Transfer transfer{nullptr, path->toString(), *offset, static_cast<std::size_t>(*size)};
    transfer.file = path->open(flags);
    if (!transfer.file)
        return failOnFile(reply, ErrorCode::OpenFile, transfer.name);
    return transfer;
}

int FileStat::process(const QKLMessageIterator& request, QKLMessageIterator& reply)
{
    const auto path = resolvePath(request, reply);
    if (!path)
        return ANSWER_NOW;

    const std::string name = path->toString();
    if (const auto size = path->size(); !size)
        failOnFile(reply, ErrorCode::FileInfo, name);
    else if (*size > std::numeric_limits<int>::max())
        fail(reply, ErrorCode::FileInfo, name, "file size exceeds limit");
    else
        reply.setInt(*size, Tag::Size);
    return ANSWER_NOW;
}

// Reading

int FileReader::process(const QKLMessageIterator& request, QKLMessageIterator& reply)
{
    if (m_connection->isStreaming() || m_downloads.size() >= MAX_WAITING_READS) {
        fail(reply, ErrorCode::Busy);
        return ANSWER_NOW;
    }
    auto transfer = openTransfer(request, reply, O_RDONLY);
    if (!transfer)
        return ANSWER_NOW;

    m_downloads.push_back({std::move(*transfer), copyOf(*reply.getMessage())});
    if (m_downloads.size() == 1)
        startDownloads();
    return ANSWER_LATER;
}

void FileReader::startDownloads()
{
    while (!m_downloads.empty() && begin(m_downloads.front()))
        m_downloads.pop_front();
    if (m_downloads.empty())
        m_connection->fileTransferEnded();
}

bool FileReader::begin(Download& download)
{
    download.due = std::clamp<std::int64_t>(sizeOf(*download.file) - download.offset, 0, download.due);
    auto block = nextBlock(download);
    if (!block) {
        failOnFile(answerIn(*download.reply), ErrorCode::ReadFile, download.name);
        m_connection->writeMessage(download.reply.release());
        return true;
    }

    const bool whole = download.due == 0 || block->size() < BLOCK_SIZE;
    answerIn(*download.reply).setInt(block->size() + (whole ? 0 : download.due), Tag::Size);
    m_connection->writeMessage(download.reply.release());
    m_connection->getPipe()->startRawWrite(whole ? nullptr : this, std::move(*block));
    if (!whole)
        m_connection->getPipe()->holdPackets(true);
    return whole;
}

void FileReader::writeFinished()
{
    Download& download = m_downloads.front();
    auto block = nextBlock(download);
    if (!block || block->empty()) {
        // The size has been announced, and whatever came next would be taken for the rest of the file.
        QKL_LOG(Error, "Closing %s in the middle of %s: %s", m_connectionId, download.name,
                block ? "the file has shrunk" : formatWin32Error(errno));
        m_connection->close();
        return;
    }

    const bool last = download.due == 0;
    m_connection->getPipe()->startRawWrite(last ? nullptr : this, std::move(*block));
    if (!last)
        return;
    m_connection->getPipe()->holdPackets(false);
    m_downloads.pop_front();
    startDownloads();
}

std::optional<std::string> FileReader::nextBlock(Download& download)
{
    std::string block(std::min(download.due, BLOCK_SIZE), '\0');
    const ssize_t count = pread(download.file->getHandle(), block.data(), block.size(), download.offset);
    if (count < 0)
        return std::nullopt;
    block.resize(count);
    download.offset += count;
    download.due -= count;
    return block;
}

// Writing

int FileWriter::process(const QKLMessageIterator& request, QKLMessageIterator& reply)
{
    if (std::string folder; getClientUploads(m_connectionId, folder, false) == 0)
        removeStaleEntries(folder);

    auto upload = openTransfer(request, reply, O_WRONLY | O_CREAT);
    if (!upload) {
        // The error has to be out before the connection may be closed.
        m_connection->handleIncoming(copyOf(*reply.getMessage()).release(), nullptr);
        discard(request);
        return ANSWER_LATER;
    }
    if (upload->due == 0) {
        reply.setInt(0, Tag::Size);
        return ANSWER_NOW;
    }

    m_reply = copyOf(*reply.getMessage());
    m_size = upload->due;
    QKL_LOG(Info, "Compat functionality -- start reading");
    receive(std::move(*upload));
    return ANSWER_LATER;
}

void FileWriter::discard(const QKLMessageIterator& request)
{
    const int size = request.intValue(Tag::Size).value_or(-1);
    if (size > 0) {
        receive({nullptr, {}, 0, static_cast<std::size_t>(size)});
    } else if (size < 0) {
        QKL_LOG(Warning, "Closing %s: a write does not say how many bytes follow it", m_connectionId);
        m_connection->close();
    }
}

void FileWriter::receive(Transfer upload)
{
    m_upload = std::move(upload);
    if (m_connection->startRawRead(this) == 0)
        return;
    QKL_LOG(Error, "Closing %s: the bytes of a write cannot be read: %s", m_connectionId, getErrorMessage());
    m_connection->close();
}

bool FileWriter::readFinished(const char* data, std::size_t length, std::size_t& used)
{
    used = std::min(length, m_upload.due);
    m_upload.due -= used;
    if (m_upload.file && !store({data, used})) {
        failOnFile(answerIn(*m_reply), ErrorCode::WriteFile, m_upload.name);
        answer();
    } else if (m_upload.file && m_upload.due == 0) {
        answerIn(*m_reply).setInt(m_size, Tag::Size);
        answer();
    }
    if (m_upload.due != 0)
        return false;
    m_connection->fileTransferEnded();
    return true;
}

bool FileWriter::store(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = pwrite(m_upload.file->getHandle(), bytes.data(), bytes.size(), m_upload.offset);
        if (count <= 0)
            return false;
        bytes.remove_prefix(count);
        m_upload.offset += count;
    }
    return true;
}

void FileWriter::answer()
{
    m_upload.file.reset();
    m_connection->handleIncoming(m_reply.release(), nullptr);
}

}  // namespace QKL
