#include "QKLControl/connections/QKLTrafficLog.h"

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLFormat.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCore/QKLHandle.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

namespace QKL {
namespace {

std::string fileName(std::string_view prefix, const std::optional<QKLConnectivityInfo>& peer)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char time[sizeof " 23.59 31.12"]{};
    std::strftime(time, sizeof time, " %H.%M %d.%m", localtime_r(&now, &local));

    std::string name = peer ? formatText("%s-%s-%s-%s", prefix, peer->protocol, peer->address, time)
                            : formatText("%s-%s", prefix, time);
    const auto isSeparator = [](char c) { return c == '/' || c == '\\' || c == '\0'; };
    std::replace_if(name.begin(), name.end(), isSeparator, '_');
    return name;
}

/// Takes the first name that is free; other threads may be looking for one too.
int createNumbered(const std::string& stem)
{
    std::string path = stem + ".log";
    for (int number = 0;; ++number) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
        if (file >= 0 || errno != EEXIST)
            return file;
        path = formatText("%s[%d].log", stem, number);
    }
}

std::string notShown(std::size_t count)
{
    return formatText("(%u bytes that are no whole packet)\r\n", count);
}

/// Masks the element if it is a secret, else those below it; whether there was any.
bool maskSecrets(QKLMessageIterator element)
{
    if (!isSecret(element.tag())) {
        bool masked = false;
        for (auto child : element.children())
            masked |= maskSecrets(child);
        return masked;
    }
    for (auto child : element.children())
        child.remove();
    element.setString("***");
    return true;
}

/// The packet as it crossed, or in the same form with its secrets masked.
std::string rawRecord(QKLMessage& packet, std::string_view bytes, WireForm form)
{
    if (!maskSecrets(packet.root()))
        return std::string(bytes);
    std::string masked;
    packet.serialize(masked, form);
    return masked;
}

/// The first byte of a binary packet, and the mark and the length of the rest.
constexpr char BINARY_MARK = '\xC1';
constexpr std::size_t BINARY_PREFIX = 5;
/// The first bytes that a packet of either form may have.
constexpr char PACKET_STARTS[] = {'<', BINARY_MARK, '\0'};

/// Whether a packet may begin with these bytes, as far as they go. Other bytes, such as those of a file, may hold
/// what looks like the start of one; the framing of a binary packet and the openings of a text one rule out most.
bool mayStartPacket(std::string_view bytes)
{
    if (bytes.front() == BINARY_MARK) {
        if (bytes.size() <= BINARY_PREFIX)
            return true;
        const auto* length = reinterpret_cast<const unsigned char*>(bytes.data() + 1);
        const std::size_t announced = std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                                      std::size_t{length[2]} << 8 | std::size_t{length[3]};
        // The header and tree are one array: 0x9B as we write it, 0xDC or 0xDD from another writer.
        const auto array = static_cast<unsigned char>(bytes[BINARY_PREFIX]);
        return announced <= MAX_PACKET_SIZE && (array == 0x9B || array == 0xDC || array == 0xDD);
    }
    constexpr std::string_view openings[] = {"<packet", "<?xml", "<!--"};
    return std::ranges::any_of(
        openings, [&](std::string_view opening) { return opening.starts_with(bytes.substr(0, opening.size())); });
}

/// Where the bytes that begin no packet end: at the next place where one may begin, or at their end.
std::size_t nextPossibleStart(std::string_view bytes)
{
    for (std::size_t at = bytes.find_first_of(PACKET_STARTS, 1); at != std::string_view::npos;
         at = bytes.find_first_of(PACKET_STARTS, at + 1)) {
        if (mayStartPacket(bytes.substr(at)))
            return at;
    }
    return bytes.size();
}

}  // namespace

std::unique_ptr<QKLTrafficLog> QKLTrafficLog::open(std::string_view prefix,
                                                   const std::optional<QKLConnectivityInfo>& peer,
                                                   std::string_view connectionID, bool text)
{
    const pathSimple folder = QKLInstanceFolders::log();
    mkDeepDir(folder, PRIVATE_FOLDER_MODE, false);
    QKLHandle handle(createNumbered(folder.leaf(fileName(prefix, peer))));
    std::FILE* file = handle.isValid() ? fdopen(handle.getHandle(), "wb") : nullptr;
    if (!file)
        return nullptr;
    handle.release();

    std::unique_ptr<QKLTrafficLog> log(new QKLTrafficLog(file, text));
    log->write(formatText("OperatorID: %s\r\n", connectionID), "");
    return log;
}

void QKLTrafficLog::logMsgIntoBuffer(std::string_view chunk, Direction direction)
{
    const bool out = direction == Direction::Out;
    const std::string header =
        formatText("[%s] timeGetTime: %10d\r\n", out ? "out" : "in", static_cast<std::int32_t>(timeGetTime()));
    write(header, recordOf(chunk, out ? m_out : m_in));
}

std::string QKLTrafficLog::recordOf(std::string_view chunk, Assembly& assembly) const
{
    using Result = QKLPacketScanner::Result;
    auto& [bytes, scanner, inStep] = assembly;
    bytes.tail().append(chunk);

    std::string records;
    std::size_t counted = 0;  // not yet noted
    const auto show = [&](std::string_view record) {
        if (counted != 0)
            records += notShown(std::exchange(counted, 0));
        records += record;
    };
    while (!bytes.empty()) {
        const std::string_view buffered = bytes.bytes();
        std::size_t length = buffered.size();
        if (!mayStartPacket(buffered)) {
            // Such as a file's content, which may be followed by a packet within the same read.
            length = nextPossibleStart(buffered);
            if (inStep && !m_textLog)
                show(buffered.substr(0, length));
            else
                counted += length;
        } else {
            const Result result = scanner.scan(buffered, MAX_PACKET_SIZE);
            if (result == Result::Incomplete)
                break;
            const QKLMessageHolder message(
                result == Result::Complete ? QKLMsgFactory::createNew(buffered.data(), scanner.length()) : nullptr);
            // What is no packet after all may have swallowed the start of one, whose rest would follow as it crossed.
            // Until a packet that can be read the log holds no bytes but those of packets.
            inStep = static_cast<bool>(message);
            if (result == Result::Complete)
                length = scanner.length();
            if (!message)
                counted += length;
            else if (m_textLog)
                show(message->text() + "\r\n");
            else
                show(rawRecord(*message, buffered.substr(0, length), scanner.form()));
        }
        bytes.consume(length);
        scanner.reset();
    }
    if (counted != 0)
        records += notShown(counted);
    return records.empty() && m_textLog ? notShown(chunk.size()) : records;
}

void QKLTrafficLog::write(std::string_view header, std::string_view content)
{
    for (const auto part : {header, content})
        std::fwrite(part.data(), 1, part.size(), m_logFile.get());
    std::fflush(m_logFile.get());  // it is read while the connection lives, and after a crash
}

}  // namespace QKL
