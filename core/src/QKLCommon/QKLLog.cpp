#include "QKLCommon/QKLLog.h"

#include "QKLCommon/QKLStrings.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <mutex>

namespace QKL {

std::atomic<int> debug_level = static_cast<int>(LogLevel::Error);

namespace {

struct Output {
    Output() { standardError.set_pattern("%Y-%m-%d %H:%M:%S.%e %t %v"); }

    void applyLevel() { debug_level = configuredLevel.value_or(defaultLevel); }

    std::mutex mutex;
    spdlog::logger standardError{"QKLControl", std::make_shared<spdlog::sinks::stderr_sink_st>()};
    Logger::Sink redirected;
    int defaultLevel = static_cast<int>(LogLevel::Error);
    std::optional<int> configuredLevel;
};

/// Never destroyed: detached threads may log while the process exits.
Output& output()
{
    static auto& instance = *new Output;
    return instance;
}

std::string_view nameOf(LogLevel level)
{
    constexpr std::string_view NAMES[] = {"error", "warning", "info", "debug", "trace", "dump"};
    return NAMES[static_cast<int>(level) - static_cast<int>(LogLevel::Error)];
}

std::string_view shortPath(std::string_view file)
{
    constexpr std::string_view SOURCES = "core/src/";
    const auto at = file.rfind(SOURCES);
    return file.substr(at != std::string_view::npos ? at + SOURCES.size() : file.rfind('/') + 1);
}

/// Records quote what peers sent. Further lines are marked as such and other control characters are spelled out,
/// so that no text can pass for a record of its own or steer a terminal.
std::string printable(std::string_view text)
{
    constexpr char DELETE = 0x7f;
    std::string result;
    for (const char c : text.substr(0, text.find_last_not_of('\n') + 1)) {
        if (c == '\n')
            result += "\n    | ";
        else if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == DELETE)
            result += "\\x" + toHex({&c, 1});
        else
            result += c;
    }
    return result;
}

}  // namespace

std::string_view qualifiedName(std::string_view signature)
{
    // Clang spells an unnamed namespace with a bracket and a blank, which are also what delimits the name.
    constexpr std::string_view UNNAMED = "(anonymous namespace)";
    std::size_t start = 0;
    int templateDepth = 0;
    for (std::size_t at = 0; at < signature.size(); ++at) {
        const char c = signature[at];
        if (signature.substr(at).starts_with(UNNAMED))
            at += UNNAMED.size() - 1;
        else if (c == '<' || c == '>')
            templateDepth += c == '<' ? 1 : -1;
        else if (templateDepth == 0 && c == '(')
            return signature.substr(start, at - start);
        else if (templateDepth == 0 && (c == ' ' || c == '*' || c == '&'))
            start = at + 1;
    }
    return signature;
}

void Logger::put(LogLevel level, std::string_view text) const
{
    // Callers log a failure and then report its number.
    const int error = errno;
    const std::string record = printable(text);
    {
        Output& out = output();
        const std::lock_guard lock(out.mutex);
        if (out.redirected)
            out.redirected(level, record);
        else
            out.standardError.info("{} {}:{}: {}", nameOf(level), shortPath(file), line, record);
    }
    errno = error;
}

void Logger::setDefaultLevel(int level)
{
    const std::lock_guard lock(output().mutex);
    output().defaultLevel = level;
    output().applyLevel();
}

void Logger::configure(const Debug::Configuration& settings, std::string_view)
{
    const std::lock_guard lock(output().mutex);
    output().configuredLevel = settings.level;
    output().applyLevel();
}

void Logger::redirect(Sink sink)
{
    const std::lock_guard lock(output().mutex);
    output().redirected = std::move(sink);
}

}  // namespace QKL
