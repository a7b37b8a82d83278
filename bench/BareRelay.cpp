// The least that a router with worker threads can do, as a yardstick for the agent: one epoll thread passes
// length-prefixed frames from its clients to ten workers on socket pairs, one frame per worker at a time, and passes
// back what they echo, in one write per client and pass. It parses nothing, and allocates nothing once it is warm.
//
// usage: bare_relay SOCKET
#include "Frames.h"

#include <sys/epoll.h>

#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <vector>

using namespace QKL::Bench;

namespace {

constexpr int WORKERS = 10;

struct Peer {
    int socket = -1;
    bool isWorker = false;
    Inbox inbox;
    std::string output;
    int sender = -1;  ///< the client whose frame a worker has
};

void work(int socket)
{
    for (Inbox inbox; inbox.receive(socket);) {
        for (auto frame = inbox.takeFrame(); !frame.empty(); frame = inbox.takeFrame())
            sendAll(socket, frame);
    }
}

class Relay {
public:
    explicit Relay(const std::string& path)
    {
        const SocketAddress address(path);
        require(bind(m_listener, address.get(), sizeof address) == 0 && listen(m_listener, SOMAXCONN) == 0, "listen");
        watch(m_listener, nullptr);

        for (int count = 0; count < WORKERS; ++count) {
            int ends[2];
            require(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "socketpair");
            std::thread(work, ends[1]).detach();
            m_idle.push_back(&add(ends[0]));
            m_idle.back()->isWorker = true;
        }
    }

    void runPass()
    {
        epoll_event events[64];
        const int count = epoll_wait(m_epoll, events, std::size(events), -1);
        for (int index = 0; index < count; ++index) {
            if (auto* peer = static_cast<Peer*>(events[index].data.ptr))
                read(*peer);
            else
                add(accept(m_listener, nullptr, nullptr));
        }
        dispatch();
        flush();
    }

private:
    void watch(int socket, Peer* peer) const
    {
        epoll_event event{EPOLLIN, {peer}};
        require(epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) == 0, "epoll_ctl");
    }

    Peer& add(int socket)
    {
        Peer& peer = m_peers[socket];
        peer.socket = socket;
        watch(socket, &peer);
        return peer;
    }

    /// The benchmark's clients leave only when they have all their answers.
    void read(Peer& peer)
    {
        if (!peer.inbox.receive(peer.socket)) {
            close(peer.socket);
            m_peers.erase(int{peer.socket});
            return;
        }
        for (auto frame = peer.inbox.takeFrame(); !frame.empty(); frame = peer.inbox.takeFrame()) {
            if (peer.isWorker) {
                answer(m_peers.at(peer.sender), frame);
                m_idle.push_back(&peer);
            } else {
                m_waitingFrames.append(frame);
                m_waitingSenders.push_back(peer.socket);
            }
        }
    }

    void answer(Peer& client, std::string_view frame)
    {
        if (client.output.empty())
            m_unflushed.push_back(&client);
        client.output.append(frame);
    }

    /// The worker that finished last goes first, since it is the warmest.
    void dispatch()
    {
        for (; !m_idle.empty() && !m_waitingSenders.empty(); m_idle.pop_back(), m_waitingSenders.pop_front()) {
            m_idle.back()->sender = m_waitingSenders.front();
            sendAll(m_idle.back()->socket, m_waitingFrames.takeFrame());
        }
    }

    void flush()
    {
        for (Peer* client : m_unflushed) {
            sendAll(client->socket, client->output);
            client->output.clear();
        }
        m_unflushed.clear();
    }

    const int m_epoll = epoll_create1(0);
    const int m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    std::map<int, Peer> m_peers;
    std::vector<Peer*> m_idle;
    std::vector<Peer*> m_unflushed;
    Inbox m_waitingFrames;
    std::deque<int> m_waitingSenders;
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
