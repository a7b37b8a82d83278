#pragma once

#include "QKLCommon/QKLLog.h"

#include <mutex>
#include <string>

namespace QKL::Test {

/// Collects the log records of every thread, up to a level, while it lives.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Debug)
    {
        Logger::setDefaultLevel(static_cast<int>(level));
        Logger::redirect([this](LogLevel, std::string_view record) {
            const std::lock_guard lock(m_mutex);
            m_text.append(record).push_back('\n');
        });
    }
    ~LogCapture()
    {
        Logger::redirect(nullptr);
        Logger::setDefaultLevel(static_cast<int>(LogLevel::Error));
    }

    std::string text() const
    {
        const std::lock_guard lock(m_mutex);
        return m_text;
    }
    bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

}  // namespace QKL::Test
