// The load generator. It sends the same bytes to the agent and to the relay, and checks their replies in the same way.
#pragma once

#include "Frames.h"
#include "QKLCore/QKLHandle.h"
#include "Statistics.h"

#include <list>

namespace QKL::Bench {

struct Server {
    std::string socket;
    bool greets = false;
};

struct Measurement {
    double rate = 0;  ///< requests a second
    double p50 = 0;   ///< seconds from a request to its reply
    double p99 = 0;
};

/// Clients that ask `sample` to echo 64 bytes. A reply that is wrong, or does not come, throws.
class Load {
public:
    /// Connects them all before it waits for any.
    Load(const Server& server, int clients, int inFlight);

    /// Keeps `inFlight` requests of each client under way for that long, and waits for the last of them.
    Measurement run(Clock::duration duration);

private:
    struct Request {
        unsigned serial = 0;  ///< modulo `inFlight` it is the request's place in `Client::requests`
        Clock::time_point sent;
    };
    struct Client {
        explicit Client(const Server& server);

        QKLHandle socket;
        Inbox inbox;
        std::vector<Request> requests;
    };

    void ask(Request& request, Clock::time_point now);
    Request& answered(Client& client, std::string_view reply);
    void stamp(unsigned serial);
    void send(const Client& client);

    QKLHandle m_epoll;
    std::list<Client> m_clients;
    std::string m_packet;  ///< its id and its payload end in the serial number of a request
    std::string_view m_id;
    std::string_view m_payload;
    std::string m_output;
};

}  // namespace QKL::Bench
