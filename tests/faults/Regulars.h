// The well-behaved side of a fault run.
#pragma once

#include "QKLControl/operators/QKLErrors.h"
#include "support/Agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <thread>

namespace QKL::Test {

/// The way to an operator.
struct Road {
    std::string target;
    std::string host = {};

    bool operator==(const Road&) const = default;
};

/// A client that insists on one final reply for each request, and on no other. It throws when it is let down.
class StrictClient {
public:
    StrictClient(Client client, Road road) : m_client(std::move(client)), m_road(std::move(road)) {}

    /// Sends `echo` that many times without waiting.
    void ask(int count)
    {
        for (int sent = 0; sent < count; ++sent) {
            const std::string text = std::to_string(++m_asked);
            const std::string echo = "<echo><text>" + text + "</text></echo>";
            m_awaited.emplace(m_client.send(request(m_road.target, echo, m_road.host)), text);
        }
    }

    /// Waits for all replies, and returns the codes of the errors among them.
    std::set<int> collect()
    {
        std::set<int> errors;
        while (!m_awaited.empty()) {
            if (const int code = check(m_client.receive()))
                errors.insert(code);
        }
        return errors;
    }

private:
    int check(const QKLMessageHolder& reply)
    {
        const std::string id(reply->id());
        const int code = errorCode(reply);
        const auto awaited = m_awaited.extract(id);
        if (!awaited || (code == 0 && valueAt(reply, "/data/" + m_road.target + "/echo/text") != awaited.mapped()))
            throw std::runtime_error("a client gets what it has not asked for:\n" + reply->text());
        return code;
    }

    Client m_client;
    Road m_road;
    int m_asked = 0;
    std::map<std::string, std::string> m_awaited;  ///< the texts, by request id
};

/// Clients that call round after round, each on its own thread, for as long as this lives. An error that has not been
/// excused fails the test.
class Regulars {
public:
    void add(Client client, const Road& road) { m_regulars.emplace_back(std::move(client), road); }

    /// Until the next recovery, requests on that road may end in this error.
    void excuse(const Road& road, int code)
    {
        for (auto& regular : m_regulars) {
            if (regular.road == road)
                regular.excused = code;
        }
    }

    /// Returns when each has had all its replies for some more rounds.
    void awaitRounds() { await(&Regular::rounds); }

    /// Returns when each has had some more rounds without an error. From then on none is excused.
    void awaitRecovery()
    {
        await(&Regular::flawlessRounds);
        for (auto& regular : m_regulars)
            regular.excused = ErrorCode::None;
    }

private:
    static constexpr int ROUNDS = 3;
    static constexpr int REQUESTS_IN_A_ROUND = 4;
    /// Leaves the processor to the tests that run beside this one.
    static constexpr std::chrono::milliseconds PAUSE{20};

    struct Regular {
        Regular(Client connection, const Road& way) : client(std::move(connection), way), road(way) {}

        void keepCalling(const std::stop_token& stop)
        try {
            for (; !stop.stop_requested(); std::this_thread::sleep_for(PAUSE)) {
                client.ask(REQUESTS_IN_A_ROUND);
                const auto errors = client.collect();
                for (const int code : errors) {
                    if (code != excused)
                        throw std::runtime_error("a request ends in error " + std::to_string(code));
                }
                flawlessRounds += errors.empty();
                ++rounds;
            }
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "calling " << road.target << ' ' << road.host << ": " << failure.what();
            gaveUp = true;
        }

        StrictClient client;
        const Road road;
        std::atomic<int> excused = ErrorCode::None;
        std::atomic<int> rounds = 0;
        std::atomic<int> flawlessRounds = 0;
        std::atomic<bool> gaveUp = false;
        std::jthread thread{[this](const std::stop_token& stop) { keepCalling(stop); }};
    };

    void await(std::atomic<int> Regular::*count)
    {
        std::vector<std::pair<const Regular*, int>> goals;
        for (const auto& regular : m_regulars)
            goals.emplace_back(&regular, regular.*count + ROUNDS);
        for (const auto& goal : goals) {
            const Regular& regular = *goal.first;
            if (!eventually([&] { return regular.*count >= goal.second || regular.gaveUp; }) || regular.gaveUp)
                throw std::runtime_error("a client of " + regular.road.target + " is not served");
        }
    }

    std::list<Regular> m_regulars;
};

}  // namespace QKL::Test
