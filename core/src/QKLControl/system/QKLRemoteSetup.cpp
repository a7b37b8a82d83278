// Installing the agent on a remote host: the distribution and an info file go to its system folder, where a setup
// program is run as a service. That program tells over a pipe how it gets on.
#include "QKLControl/system/QKLRemoteConnection.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLCommon/QKLWindows.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLIOPipe.h"

#include <cerrno>
#include <climits>

namespace QKL {
namespace {

constexpr std::string_view PACKAGE = "nxr-agent-qk-distribution.msi";
constexpr int PIPE_TRIES = 5;
constexpr std::chrono::milliseconds PIPE_RETRY_DELAY{1000};
constexpr std::size_t CHUNK_SIZE = 1024;
/// How often a silent setup program is a reason to look at the clock, and for a cancel.
constexpr std::chrono::milliseconds SILENCE_CHECK_INTERVAL{100};

/// Makes sense of what the setup program writes. The pipe may join or split its texts anywhere, so a mark counts
/// wherever it stands, and nothing takes an error back.
class SetupReport {
public:
    /// False for a chunk that is only a progress text.
    bool take(const std::string& chunk)
    {
        const std::string text = m_overlap + chunk;
        m_overlap = text.substr(text.size() - std::min(text.size(), ERROR_MARK.size() - 1));
        m_ended = text.find(OK_MARK) != std::string::npos;

        const auto error = text.find(ERROR_MARK);
        if (error == std::string::npos && !m_errors.ends_with(ERROR_MARK))
            return m_ended;
        if (m_errors.size() < MAX_ERRORS_SIZE)
            m_errors += error == std::string::npos ? chunk : text.substr(error);
        return true;
    }

    bool hasEnded() const { return m_ended; }
    const std::string& errors() const { return m_errors; }

private:
    static constexpr std::string_view OK_MARK = "OK!";
    static constexpr std::string_view ERROR_MARK = "ERROR:";
    static constexpr std::size_t MAX_ERRORS_SIZE = 64 * CHUNK_SIZE;

    std::string m_overlap;  ///< the end of what came before, in which a mark may have begun
    std::string m_errors;
    bool m_ended = false;
};

/// Nothing, with the last error text set, when no more will come. A pool can give up a request but not stop its
/// thread, which without these limits might leave the info file on the host for good.
std::optional<std::string> readChunk(QKLIOPipePrototype& pipe, const QKLRequestContextPrototype* request,
                                     std::chrono::seconds patience)
{
    const auto deadline = patience.count() > 0 ? QKLClock::now() + patience : QKLClock::TimePoint::max();
    std::string chunk(CHUNK_SIZE, '\0');
    while (!request || !request->isCancelled()) {
        const std::int64_t size = pipe.read(chunk.data(), chunk.size());
        if (size > 0) {
            chunk.resize(size);
            std::erase(chunk, '\0');
            return chunk;
        }
        if (size == 0)
            setErrorText("The setup program ended without reporting success");
        if (size == 0 || GetLastError() != ETIMEDOUT || QKLClock::now() >= deadline)
            return std::nullopt;
    }
    failWith(ECANCELED);
    return std::nullopt;
}

int failStep(std::string_view step)
{
    const int error = GetLastError();
    return failWith(error, formatText("%s : %s", step, getErrorMessage()));
}

}  // namespace

int writeInfoFile(const std::string& path, std::string_view user, std::string_view password, std::string_view package)
{
    std::string bytes;
    for (const auto line : {user, password, package}) {
        // What follows a line break would be taken for the next line: in the end, for the package to install.
        if (line.find('\n') != std::string_view::npos)
            return failWith(EINVAL, "The user name or the password holds a line break");
        for (const char16_t unit : mbsToWcs(line) + u'\n')
            bytes += {static_cast<char>(unit), static_cast<char>(unit >> CHAR_BIT)};
    }
    // Neither a link nor a reader of an earlier file is to get the password.
    removeFile(path);
    return writePrivateFile(path, bytes) == 0 ? 0 : failWith(errno);
}

int RemoteConnection::installDistribution(QKLRequestHandlerPrototype& handler, std::chrono::seconds patience)
{
    if (copyToAdminShare(QKLInstanceFolders::install().leaf("distribution")) != 0)
        return failStep("copy files");

    const int result = runSetup(handler, patience);
    removeInfoFile();
    return result;
}

int RemoteConnection::runSetup(QKLRequestHandlerPrototype& handler, std::chrono::seconds patience)
{
    if (std::string path; locate(infoFile(), path) != 0 || writeInfoFile(path, m_user, m_password, PACKAGE) != 0)
        return failStep("write info file");
    if (createService("QKLRemoteSetup", "Service to install NXR agent", R"(distribution\QKLRemoteSetup.exe)") != 0)
        return failStep("create and start service");

    std::string failure;
    if (readSetupPipe(failure, handler, patience) != 0)
        return failStep("wait service");
    return failure.empty() ? 0 : failWith(EIO, formatText("service result : %s", failure));
}

int RemoteConnection::readSetupPipe(std::string& failure, QKLRequestHandlerPrototype& handler,
                                    std::chrono::seconds patience)
{
    if (connectSetupPipe(PIPE_TRIES, PIPE_RETRY_DELAY) != 0)
        return -1;
    const auto pipe = makeRef<QKLIOPipePrototype>();
    pipe->attach(m_setupPipe, m_setupPipe);
    pipe->setPatience(SILENCE_CHECK_INTERVAL);

    SetupReport report;
    while (const auto chunk = readChunk(*pipe, handler.getContext().get(), patience)) {
        if (!report.take(*chunk))
            handler.handleProgress(QKLRequestProgressData(*chunk));
        if (report.hasEnded())
            break;
    }
    failure = report.hasEnded() || !report.errors().empty() ? report.errors() : getErrorMessage();
    return 0;
}

std::string RemoteConnection::infoFile() const
{
    return m_host + R"(\ADMIN$\distribution\info_file.txt)";
}

/// It holds the password. The last error text stays that of the failure which is being reported.
void RemoteConnection::removeInfoFile()
{
    const std::string reason = getErrorMessage();
    if (copyOrRemoveTree(infoFile(), std::nullopt) != 0 && GetLastError() != ENOENT)
        QKL_LOG(Error, "[%s] Cannot delete %s: %s", QKL_FUNCTION, infoFile(), getErrorMessage());
    setErrorText(reason);
}

}  // namespace QKL
