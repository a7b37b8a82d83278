// The least that a router with worker threads can do, as a yardstick for the agent: one epoll thread passes
// length-prefixed frames from its clients to ten worker threads, one frame per worker at a time, and passes back what
// they echo, in one write per client and pass. It parses nothing, and allocates nothing once it is warm.
//
// The hand-over is the cheapest of those we measured, and in-process as the agent's own is: a worker sleeps on a
// pipe of its own, and gives its reply back on a list that the loop takes whole, behind a pipe that is written only
// while the loop sleeps. A pipe wakes a thread as one whose waker is about to sleep, which lets both share a processor;
// a futex does not. Socket pairs to the workers cost the loop thread twice as much per request, since freeing what a
// worker wrote wakes that worker again.
//
// usage: bare_relay SOCKET
#include "Frames.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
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

/// Wakes one thread for each frame that it is given.
class Handover {
public:
    Handover() { require(pipe2(m_ends, O_CLOEXEC) == 0, "pipe"); }

    void give() const
    {
        const char token = 0;
        require(write(m_ends[1], &token, 1) == 1, "write");
    }

    void take() const
    {
        char token = 0;
        require(read(m_ends[0], &token, 1) == 1, "read");
    }

private:
    int m_ends[2]{};
};

struct Worker {
    Handover handed;
    std::string frame;  ///< what it has to echo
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
        epoll_event events[64];
        const int count = epoll_wait(m_epoll, events, std::size(events), m_bell.fallAsleep() ? -1 : 0);
        m_bell.wakeUp();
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
            worker.handed.take();
            worker.echo.assign(worker.frame);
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
        }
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
