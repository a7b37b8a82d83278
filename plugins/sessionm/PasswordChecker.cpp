/*
 * Queues password checks and runs them on at most four threads, which start as checks arrive. A
 * check's callback runs with the mutex released, so others can be added or withdrawn meanwhile.
 */
#include "PasswordChecker.h"

#include "Credentials.h"

namespace QKL {
namespace {

constexpr std::size_t MAX_THREADS = 4;

}  // namespace

PasswordChecker::~PasswordChecker()
{
    // All are asked to stop first, so that the joins, which follow when m_threads is destroyed,
    // overlap.
    for (auto& thread : m_threads)
        thread.request_stop();
}

void PasswordChecker::add(Check check)
{
    const std::lock_guard lock(m_mutex);
    m_waiting.push_back(std::move(check));
    if (m_threads.size() < std::min(m_waiting.size(), MAX_THREADS))
        m_threads.emplace_back([this](const std::stop_token& stop) { work(stop); });
    m_added.notify_one();
}

void PasswordChecker::withdraw(const std::string& client)
{
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_waiting, [&](const Check& check) { return check.client == client; });
}

void PasswordChecker::work(const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    // After a stop request the wait still returns true while checks are queued; the second test
    // drops them.
    while (m_added.wait(lock, stop, [this] { return !m_waiting.empty(); }) && !stop.stop_requested()) {
        const Check check = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        check.done(checkPassword(check.user, check.password));
        lock.lock();
    }
}

}  // namespace QKL
