#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QKL {

/// Checks passwords on a few threads of its own. A check takes a tenth of a second and anybody on the network can
/// ask for one, so it must not hold up the logins that need none.
class PasswordChecker {
public:
    struct Check {
        std::string client;
        std::string user;
        std::string password;
        std::function<void(bool correct)> done;  ///< called on one of the checker's threads
    };

    /// Waits for the checks that are running and drops the others.
    ~PasswordChecker();

    void add(Check check);
    /// Drops the client's checks that have not begun.
    void withdraw(const std::string& client);

private:
    void work(const std::stop_token& stop);

    std::mutex m_mutex;
    std::condition_variable_any m_added;
    std::deque<Check> m_waiting;
    std::vector<std::jthread> m_threads;
};

}  // namespace QKL
