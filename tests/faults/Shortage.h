/*
 * Reads the limit that a process has now, lowers its soft value through prlimit, and restores the
 * saved pair on destruction.
 */
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace QKL::Test {

/// Lowers a limit of another process for as long as this lives.
class Shortage {
public:
    using Resource = decltype(RLIMIT_NOFILE);

    Shortage(pid_t process, Resource resource, rlim_t limit) : m_process(process), m_resource(resource)
    {
        const bool known = prlimit(process, resource, nullptr, &m_plenty) == 0;
        // The hard limit stays as it was, because an unprivileged process could not raise it again
        // afterwards.
        if (const rlimit scarce{limit, m_plenty.rlim_max}; !known || prlimit(process, resource, &scarce, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot limit a process");
    }
    Shortage(const Shortage&) = delete;
    ~Shortage() { prlimit(m_process, m_resource, &m_plenty, nullptr); }

private:
    pid_t m_process;
    Resource m_resource;
    rlimit m_plenty{};
};

}  // namespace QKL::Test
