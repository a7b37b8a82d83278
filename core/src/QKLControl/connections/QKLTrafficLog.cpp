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

/// The packet as it crossed, or in the same form with its secrets masked. One that cannot be read may hold some.
std::string rawRecord(std::string_view bytes, WireForm form)
{
    const QKLMessageHolder packet(QKLMsgFactory::createNew(bytes.data(), bytes.size()));
    if (!packet)
        return notShown(bytes.size());
    if (!maskSecrets(packet->root()))
        return std::string(bytes);
    std::string masked;
    packet->serialize(masked, form);
    return masked;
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
    while (!bytes.empty()) {
        const Result result = scanner.scan(bytes.bytes(), MAX_PACKET_SIZE);
        if (result == Result::Incomplete)
            break;
        // Behind what is no packet, such as a file's content, the next chunk is the best guess for where one starts.
        const std::size_t length = result == Result::Complete ? scanner.length() : bytes.size();
        const std::string_view packet = bytes.bytes().substr(0, length);
        inStep |= result == Result::Complete;
        if (!m_textLog) {
            if (result == Result::Complete)
                records += rawRecord(packet, scanner.form());
            else
                records += inStep ? std::string(packet) : notShown(length);
        } else {
            const QKLMessageHolder message(QKLMsgFactory::createNew(packet.data(), packet.size()));
            records += message ? message->text() + "\r\n" : notShown(length);
        }
        bytes.consume(length);
        scanner.reset();
    }
    return records.empty() && m_textLog ? notShown(chunk.size()) : records;
}

void QKLTrafficLog::write(std::string_view header, std::string_view content)
{
    for (const auto part : {header, content})
        std::fwrite(part.data(), 1, part.size(), m_logFile.get());
    std::fflush(m_logFile.get());  // it is read while the connection lives, and after a crash
}

}  // namespace QKL
