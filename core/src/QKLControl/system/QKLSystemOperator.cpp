// The system operator's commands. What `distribute` does on the other host is in QKLSystemOperatorWindows.cpp.
#include "QKLControl/system/QKLSystemOperator.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLProcess.h"
#include "QKLCommon/QKLWindows.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <sys/stat.h>

#include <algorithm>

namespace QKL {
namespace {

constexpr int DISTRIBUTE_SECONDS = 1200;
constexpr int CONNECTIVITY_CHECK_SECONDS = 60;

constexpr std::string_view UNINSTALL_SCRIPT = "uninstall.cmd";
constexpr std::string_view SHUTDOWN_PROGRAM = "QKLShutdown.exe";
/// The script's second argument, which is the same on every call.
constexpr const char* SCRIPT_PARAMETER = "10";

const Ref<QKLOpFactory> systemOperatorFactory = createSystemOperatorFactory();

bool fitsProductCode(char character)
{
    return (character >= '0' && character <= '9') || (character >= 'A' && character <= 'Z') ||
           (character >= 'a' && character <= 'z') || character == '{' || character == '}' || character == '-';
}

std::string inDistribution(std::string_view name)
{
    return QKLInstanceFolders::install().leaf("distribution").leaf(name);
}

/// Copies a program of the distribution to the temporary folder, where it outlives the installation that it removes.
/// The path of the copy, or nothing with the last error text set.
std::optional<std::string> stage(std::string_view name)
{
    const std::string systemRoot = getenvU("SystemRoot");
    const std::string copy = toLocalPath((systemRoot.empty() ? "c:" : systemRoot) + R"(\Temp\)" + std::string(name));
    const auto program = readFile(inDistribution(name));
    if (program && mkDeepDir(copy, PRIVATE_FOLDER_MODE, true) == 0 && replacePrivateFile(copy, *program) == 0 &&
        chmod(copy.c_str(), S_IRWXU) == 0)
        return copy;

    const std::string reason = formatWin32Error(GetLastError());
    setErrorMessage(R"(can't copy "%s" to "%s": %s)", inDistribution(name), copy, reason);
    return std::nullopt;
}

/// 0 once the script runs, or -1 with the last error text set.
int startUninstallScript(bool withShutdown)
{
    const std::string productCode = getStringFromReg(R"(SOFTWARE\Tembrook\NXR\agent)", "ProductCode");
    if (productCode.empty() || !std::ranges::all_of(productCode, fitsProductCode)) {
        setErrorText(productCode.empty() ? "cannot find product code"
                                         : "the product code may hold only letters, digits, braces and hyphens");
        return -1;
    }

    const auto script = stage(UNINSTALL_SCRIPT);
    const auto shutdown = script && withShutdown ? stage(SHUTDOWN_PROGRAM) : std::string();
    if (!script || !shutdown)
        return -1;

    const std::string line =
        HWExec::GetCommanLineFromArgs({*script, productCode, SCRIPT_PARAMETER, *script, *shutdown});
    if (HWExec::exec({"cmd", "/C", line}, HWExec::DETACHED) == 0)
        return 0;
    setErrorMessage(R"(can't execute "%s": %s)", inDistribution(UNINSTALL_SCRIPT), getErrorMessage());
    return -1;
}

}  // namespace

Ref<QKLOpFactory> createSystemOperatorFactory()
{
    constexpr int NORMAL_LIMIT = 10;
    constexpr int URGENT_LIMIT = 20;
    constexpr int HEAVY_LIMIT = 4;
    constexpr int QUEUE_LIMIT = 10;
    using Factory = QKLOperatorFactory<QKLSystemOperatorPrototype, int, NORMAL_LIMIT, URGENT_LIMIT, HEAVY_LIMIT>;
    return makeRef<Factory>("system", static_cast<int>(Namespace::System), QUEUE_LIMIT);
}

QKLSystemOperatorPrototype::QKLSystemOperatorPrototype()
{
    m_commands = {
        {DISTRIBUTE, &QKLSystemOperatorPrototype::distribute},
        {"uninstall", &QKLSystemOperatorPrototype::uninstall},
    };
    m_timeouts = {{DISTRIBUTE, DISTRIBUTE_SECONDS}, {CONNECTIVITY_CHECK, CONNECTIVITY_CHECK_SECONDS}};
}

void QKLSystemOperatorPrototype::distribute(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!hasRight(Right::Distribute)) {
        addError(reply, QKLErrors, ErrorCode::Unauthorized);
        return;
    }
    const auto target = request->get<QKLConnectionInfo>(Tag::Dst);
    if (!target) {
        addError(reply, QKLErrors, ErrorCode::InvalidPacket, "incorrect connection info");
        return;
    }
    if (reportTimeoutS(request, DISTRIBUTE) != 0)
        return;  // it comes again as a heavy request, so the host must not have been touched yet

    QKLEID eid;
    if (distributeSystem(*target, makeRef<QKLOpRequestHandlerPrototype>(this, request->getMessage()), eid) == 0)
        reply->put(eid, Tag::EID);
    else
        addError(reply, QKLErrors, ErrorCode::DistributeFailed, target->address, getErrorMessage());
}

void QKLSystemOperatorPrototype::uninstall(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!hasRight(Right::Distribute))
        addError(reply, QKLErrors, ErrorCode::Unauthorized);
    else if (startUninstallScript(request->contains(Tag::WithShutdown)) != 0)
        addError(reply, QKLErrors, ErrorCode::UninstallFailed, getErrorMessage());
    else
        addOk(reply);
}

}  // namespace QKL
