// The least that a router with worker threads can do, as a yardstick for the agent: one epoll thread passes
// length-prefixed frames from its clients to ten worker threads, one frame per worker at a time, and passes back what
// they echo, in one write per client and pass. It parses nothing, and allocates nothing once it is warm.
//
// It hands work between threads as the agent does. A thread that has handed work to another stays awake for the answer
// until the other has taken the work, and 50 µs more if its last answer came that soon after the taking, 500 µs at
// most; it stops early once it has lost the processor, and does not start while so many others wait awake that fewer
// than two processors are left. Only then does it sleep, and only a sleeper is woken. A worker sleeps on a pipe of its
// own, and gives its echo back on a list that the loop takes whole, behind a pipe that is written only while the loop
// sleeps. A pipe wakes a thread as one whose waker is about to sleep, which lets both share a processor; a futex does
// not. Without the waiting awake, every frame would cost a wake-up, which on a virtual machine is dearer than all the
// rest.
//
// usage: bare_relay SOCKET
#include "Frames.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace QKL::Bench;

namespace {

constexpr int WORKERS = 10;

struct Client {
    int socket = -1;
    Inbox inbox;
    std::string output;
};

using Clock = std::chrono::steady_clock;

constexpr auto SPIN_TIME = std::chrono::microseconds(50);
constexpr auto LONGEST_SPIN = std::chrono::microseconds(500);

/// Waits awake for `done` while `untaken` holds, and for `SPIN_TIME` after if the last answer came that soon; false
/// when it gives up first.
template <class Untaken, class Done>
bool awaitAwake(Untaken untaken, Done done, bool& answersSoon)
{
    // No more wait awake at once than leave two processors to the rest.
    static const int allowed = [] {
        cpu_set_t processors;
        CPU_ZERO(&processors);
        return sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) - 2 : 0;
    }();
    static std::atomic<int> awake = 0;
    const bool counted = awake.fetch_add(1) < allowed;
    const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> uncount(&awake, [](auto* count) { --*count; });
    if (!counted)
        return false;
    const auto start = Clock::now();
    const auto afterTaking = answersSoon ? SPIN_TIME : Clock::duration::zero();
    auto deadline = start + afterTaking;
    for (auto now = start; !done(); __builtin_ia32_pause()) {
        const auto before = std::exchange(now, Clock::now());
        if (now - before > SPIN_TIME / 4)
            return false;  // it lost the processor
        if (!untaken()) {
            if (now >= deadline)
                return answersSoon = false;
        } else if (now >= start + LONGEST_SPIN) {
            return false;
        } else {
            deadline = std::min(now + afterTaking, start + LONGEST_SPIN);
        }
    }
    return answersSoon = true;
}

/// After a sleep: whether the answer came soon after it.
bool cameSoon(Clock::time_point sleptAt)
{
    return Clock::now() - sleptAt < SPIN_TIME;
}

/// Gives one thread one frame at a time, and wakes it only when it sleeps.
class Handover {
public:
    Handover() { require(pipe2(m_ends, O_CLOEXEC) == 0, "pipe"); }

    void give()
    {
        m_given.exchange(true);
        if (m_asleep.exchange(false)) {
            const char token = 0;
            require(write(m_ends[1], &token, 1) == 1, "write");
        }
    }

    bool isTaken() const { return !m_given.load(); }

    /// `untaken` tells whether the loop has still to take what this thread gave back last.
    template <class Untaken>
    void take(Untaken untaken)
    {
        if (awaitAwake(
                untaken, [this] { return m_given.load(); }, m_answersSoon)) {
            m_given.exchange(false);
            return;
        }
        // Each side raises its own flag before it reads the other's, so no frame slips between them. A token may be
        // left over: the giver of the last frame may ring only once this thread has taken it and fallen asleep again.
        const auto sleptAt = Clock::now();
        while (!m_given.exchange(false)) {
            m_asleep.exchange(true);
            if (m_given.load() && m_asleep.exchange(false))
                continue;  // given meanwhile, and nobody rings
            char token = 0;
            require(read(m_ends[0], &token, 1) == 1, "read");
        }
        m_answersSoon = cameSoon(sleptAt);
    }

private:
    int m_ends[2]{};
    std::atomic<bool> m_given = false;
    std::atomic<bool> m_asleep = false;
    bool m_answersSoon = true;
};

struct Worker {
    Handover handed;
    std::atomic<bool> echoing = false;  ///< its echo waits for the loop
    std::string frame;                  ///< what it has to echo
    std::string echo;
    Client* sender = nullptr;
};

/// Rings the loop awake when it sleeps, and costs nothing otherwise. Each side raises its own flag before it reads
/// the other's, so no ring slips between them.
class Bell {
public:
    Bell() { require(pipe2(m_ends, O_NONBLOCK | O_CLOEXEC) == 0, "pipe"); }

    int handle() const { return m_ends[0]; }

    void ring()
    {
        m_rung.exchange(true);
        if (m_asleep.exchange(false)) {
            const char token = 0;
            [[maybe_unused]] const auto written = write(m_ends[1], &token, 1);
        }
    }

    bool hasRung() const { return m_rung.load(); }

    /// False when it has rung meanwhile, and the loop must not sleep.
    bool fallAsleep()
    {
        m_asleep.exchange(true);
        return !m_rung.load();
    }

    void wakeUp()
    {
        m_asleep.exchange(false);
        m_rung.exchange(false);
    }

    void silence() const
    {
        char tokens[64];
        [[maybe_unused]] const auto taken = read(m_ends[0], tokens, sizeof tokens);
    }

private:
    int m_ends[2]{};
    std::atomic<bool> m_rung = false;
    std::atomic<bool> m_asleep = false;
};

class Relay {
public:
    explicit Relay(const std::string& path)
    {
        const SocketAddress address(path);
        require(bind(m_listener, address.get(), sizeof address) == 0 && listen(m_listener, SOMAXCONN) == 0, "listen");
        watch(m_listener, nullptr);
        watch(m_bell.handle(), &m_bell);

        for (Worker& worker : m_workers) {
            m_idle.push_back(&worker);
            std::thread([this, &worker] { work(worker); }).detach();
        }
    }

    void runPass()
    {
        const bool awaits = std::exchange(m_dispatched, false);
        const bool answered = awaits && awaitEchoes();
        const bool sleeps = !answered && m_bell.fallAsleep();
        const auto sleptAt = Clock::now();
        epoll_event events[64];
        const int count = epoll_wait(m_epoll, events, std::size(events), sleeps ? -1 : 0);
        m_bell.wakeUp();
        if (awaits && sleeps)
            m_answersSoon = cameSoon(sleptAt);
        for (int index = 0; index < count; ++index) {
            void* const source = events[index].data.ptr;
            if (source == &m_bell)
                m_bell.silence();
            else if (source == nullptr)
                add(accept(m_listener, nullptr, nullptr));
            else
                read(*static_cast<Client*>(source));
        }
        collect();
        dispatch();
        flush();
    }

private:
    void work(Worker& worker)
    {
        for (;;) {
            worker.handed.take([&worker] { return worker.echoing.load(); });
            worker.echo.assign(worker.frame);
            worker.echoing.exchange(true);
            {
                const std::lock_guard lock(m_mutex);
                m_finished.push_back(&worker);
            }
            m_bell.ring();
        }
    }

    void watch(int socket, void* source) const
    {
        epoll_event event{EPOLLIN, {source}};
        require(epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) == 0, "epoll_ctl");
    }

    void add(int socket)
    {
        Client& client = m_clients[socket];
        client.socket = socket;
        watch(socket, &client);
    }

    /// The benchmark's clients leave only when they have all their answers.
    void read(Client& client)
    {
        if (!client.inbox.receive(client.socket)) {
            close(client.socket);
            m_clients.erase(int{client.socket});
            return;
        }
        for (auto frame = client.inbox.takeFrame(); !frame.empty(); frame = client.inbox.takeFrame()) {
            m_waitingFrames.append(frame);
            m_waitingSenders.push_back(&client);
        }
    }

    void collect()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_finished.swap(m_collected);
        }
        for (Worker* worker : m_collected) {
            worker->echoing.exchange(false);
            Client& client = *worker->sender;
            if (client.output.empty())
                m_unflushed.push_back(&client);
            client.output.append(worker->echo);
            m_idle.push_back(worker);
        }
        m_collected.clear();
    }

    /// The worker that finished last goes first, since it is the warmest.
    void dispatch()
    {
        for (; !m_idle.empty() && !m_waitingSenders.empty(); m_idle.pop_back(), m_waitingSenders.pop_front()) {
            Worker& worker = *m_idle.back();
            worker.sender = m_waitingSenders.front();
            worker.frame.assign(m_waitingFrames.takeFrame());
            worker.handed.give();
            m_dispatched = true;
        }
    }

    /// After frames went to the workers, when nothing else is to be done: true when an echo has come meanwhile.
    bool awaitEchoes()
    {
        const auto untaken = [this] {
            return std::ranges::any_of(m_workers, [](const Worker& worker) { return !worker.handed.isTaken(); });
        };
        return awaitAwake(
            untaken, [this] { return m_bell.hasRung(); }, m_answersSoon);
    }

    void flush()
    {
        for (Client* client : m_unflushed) {
            sendAll(client->socket, client->output);
            client->output.clear();
        }
        m_unflushed.clear();
    }

    const int m_epoll = epoll_create1(EPOLL_CLOEXEC);
    const int m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Bell m_bell;
    Worker m_workers[WORKERS];
    std::map<int, Client> m_clients;
    std::vector<Worker*> m_idle;
    std::mutex m_mutex;
    std::vector<Worker*> m_finished;  ///< behind the mutex
    std::vector<Worker*> m_collected;
    std::vector<Client*> m_unflushed;
    Inbox m_waitingFrames;
    std::deque<Client*> m_waitingSenders;
    bool m_dispatched = false;  ///< in the last pass
    bool m_answersSoon = true;
};

}  // namespace

int main(int argc, char* argv[])
try {
    if (argc != 2)
        throw std::runtime_error("usage: bare_relay SOCKET");
    Relay relay(argv[1]);
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        relay.runPass();
} catch (const std::exception& error) {
    std::fprintf(stderr, "bare_relay: %s\n", error.what());
    return 1;
}
