#include "Load.h"

#include "support/Client.h"
#include "support/Process.h"

#include <sys/epoll.h>

#include <charconv>

namespace QKL::Bench {
namespace {

constexpr std::size_t PAYLOAD_SIZE = 64;
constexpr std::size_t SERIAL_DIGITS = 9;
constexpr std::string_view PAYLOAD_MARK = "payload:";

void skipGreeting(int socket)
{
    char text[1024];
    for (ssize_t size = 0; size == 0 || text[size - 1] != '\0';) {
        size = recv(socket, text, sizeof text, 0);
        require(size > 0, "no greeting");
    }
}

}  // namespace

Load::Client::Client(const Server& server) : socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const SocketAddress address(server.socket);
    const timeval patience{Test::PATIENCE.count(), 0};
    require(setsockopt(socket.getHandle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0, "socket");
    require(connect(socket.getHandle(), address.get(), sizeof address) == 0, "connect");
}

Load::Load(const Server& server, int clients, int inFlight) : m_epoll(epoll_create1(EPOLL_CLOEXEC))
{
    std::string payload(PAYLOAD_MARK);
    payload.resize(PAYLOAD_SIZE, 'x');
    const auto request = Test::request("sample", "<echo><text>" + payload + "</text></echo>");
    request->serialize(m_packet);
    m_id = std::string_view(m_packet).substr(m_packet.find(request->id()), request->id().size());
    m_payload = std::string_view(m_packet).substr(m_packet.find(payload), PAYLOAD_SIZE);

    while (std::ssize(m_clients) < clients)
        m_clients.emplace_back(server);
    for (Client& client : m_clients) {
        if (server.greets)
            skipGreeting(client.socket.getHandle());
        for (int place = 0; place < inFlight; ++place)
            client.requests.emplace_back().serial = place;
        epoll_event event{EPOLLIN, {&client}};
        require(epoll_ctl(m_epoll.getHandle(), EPOLL_CTL_ADD, client.socket.getHandle(), &event) == 0, "epoll_ctl");
    }
}

Measurement Load::run(Clock::duration duration)
{
    const auto start = Clock::now();
    std::size_t underWay = 0;
    for (Client& client : m_clients) {
        for (Request& request : client.requests)
            ask(request, start);
        send(client);
        underWay += client.requests.size();
    }

    std::vector<double> latencies;
    while (underWay > 0) {
        epoll_event events[64];
        const int count = epoll_wait(m_epoll.getHandle(), events, std::size(events),
                                     std::chrono::milliseconds(Test::PATIENCE).count());
        require(count > 0, "no reply");
        for (int index = 0; index < count; ++index) {
            Client& client = *static_cast<Client*>(events[index].data.ptr);
            require(client.inbox.receive(client.socket.getHandle()), "a client was cut off");
            const auto now = Clock::now();
            for (auto reply = client.inbox.takeFrame(); !reply.empty(); reply = client.inbox.takeFrame()) {
                Request& request = answered(client, reply);
                latencies.push_back(std::chrono::duration<double>(now - request.sent).count());
                request.serial += client.requests.size();
                if (now - start < duration)
                    ask(request, now);
                else
                    --underWay;
            }
            send(client);
        }
    }
    return {static_cast<double>(latencies.size()) / secondsSince(start), median(latencies), quantile(latencies, 0.99)};
}

void Load::ask(Request& request, Clock::time_point now)
{
    request.sent = now;
    stamp(request.serial);
    m_output += m_packet;
}

/// The request that is under way and whose id and whole payload the reply holds.
Load::Request& Load::answered(Client& client, std::string_view reply)
{
    unsigned serial = 0;
    if (const std::size_t at = reply.find(PAYLOAD_MARK); at != reply.npos && at + PAYLOAD_SIZE <= reply.size())
        std::from_chars(&reply[at + PAYLOAD_SIZE - SERIAL_DIGITS], reply.data() + at + PAYLOAD_SIZE, serial);
    Request& request = client.requests[serial % client.requests.size()];
    stamp(request.serial);
    if (reply.find(m_id) != reply.npos && reply.find(m_payload) != reply.npos)
        return request;

    const QKLMessageHolder message(QKLMsgFactory::createNew(reply.data(), reply.size()));
    throw std::runtime_error("a wrong reply:\n" + (message ? message->text() : "it is no packet"));
}

void Load::stamp(unsigned serial)
{
    char digits[SERIAL_DIGITS];
    for (std::size_t place = SERIAL_DIGITS; place-- > 0; serial /= 10)
        digits[place] = static_cast<char>('0' + serial % 10);
    for (const std::string_view field : {m_id, m_payload})
        std::memcpy(&m_packet[field.data() + field.size() - SERIAL_DIGITS - m_packet.data()], digits, SERIAL_DIGITS);
}

void Load::send(const Client& client)
{
    sendAll(client.socket.getHandle(), m_output);
    m_output.clear();
}

}  // namespace QKL::Bench
