// A real agent beside the bare relay. What is compared takes turns in short runs, so that a busy machine slows both
// sides alike; each figure is the median of its runs.
#include "Load.h"
#include "QKLCommon/QKLFiles.h"
#include "support/Agent.h"

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <thread>

using namespace QKL;
using namespace QKL::Bench;
using namespace std::chrono_literals;

namespace {

constexpr int RUNS = 21;
constexpr auto RUN_TIME = 300ms;
constexpr auto IDLE_TIME = 5s;
constexpr int BUSY_CLIENTS = 8;
constexpr int BUSY_IN_FLIGHT = 16;
constexpr int CROWD = 2000;
constexpr int LOG_LEVEL = 1;  ///< as `qklagent run` has it
constexpr double MICRO = 1e6, MILLI = 1e3, KIB = 1024;

struct RunningAgent : Test::Agent {
    RunningAgent() : Agent(Stopped) { start(LOG_LEVEL); }

    Server server() const { return {socket(), true}; }

    double residentBytes() const
    {
        const std::string pages = readFile("/proc/" + std::to_string(pid()) + "/statm").value();
        return std::stod(pages.substr(pages.find(' '))) * getpagesize();
    }

    double processorSeconds() const
    {
        clockid_t clock{};
        timespec used{};
        require(clock_getcpuclockid(pid(), &clock) == 0 && clock_gettime(clock, &used) == 0, "processor time");
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
};

class RunningRelay {
public:
    RunningRelay()
    {
        if (!Test::eventually([this] { return m_process.out() == "ready\n"; }))
            throw std::runtime_error("the relay does not start: " + m_process.err());
    }

    Server server() const { return {m_folder / "relay.sock", false}; }

private:
    Test::TemporaryFolder m_folder;
    Test::Process m_process{{BARE_RELAY, server().socket}};
};

struct Side {
    const char* name;
    Server server;
};

Measurement medians(const std::vector<Measurement>& runs)
{
    const auto of = [&](double Measurement::*figure) {
        std::vector<double> samples;
        samples.reserve(runs.size());
        for (const Measurement& run : runs)
            samples.push_back(run.*figure);
        return median(samples);
    };
    return {of(&Measurement::rate), of(&Measurement::p50), of(&Measurement::p99)};
}

void compare(const std::array<Side, 2>& sides, int clients, int inFlight)
{
    Load loads[] = {{sides[0].server, clients, inFlight}, {sides[1].server, clients, inFlight}};
    for (Load& load : loads)
        load.run(RUN_TIME);  // logs in, starts the threads and warms the caches

    std::vector<Measurement> runs[2];
    for (int run = 0; run < RUNS; ++run) {
        for (const int side : {run % 2, 1 - run % 2})
            runs[side].push_back(loads[side].run(RUN_TIME));
    }

    const Measurement results[] = {medians(runs[0]), medians(runs[1])};
    std::printf("%-34s %12s %10s %10s\n", formatText("%d x %d in flight", clients, inFlight).c_str(), "requests/s",
                "p50 us", "p99 us");
    for (const int side : {0, 1})
        std::printf("  %-32s %12.0f %10.1f %10.1f\n", sides[side].name, results[side].rate, results[side].p50 * MICRO,
                    results[side].p99 * MICRO);
    std::printf("  %-32s %12.2f %10.2f %10.2f\n\n", "ratio", results[1].rate / results[0].rate,
                results[1].p50 / results[0].p50, results[1].p99 / results[0].p99);
}

void compareWithRelay(const RunningAgent& agent)
{
    const RunningRelay relay;
    const std::array sides{Side{"bare relay", relay.server()}, Side{"agent", agent.server()}};
    compare(sides, 1, 1);
    compare(sides, BUSY_CLIENTS, BUSY_IN_FLIGHT);
}

/// The resident bytes of an agent whose threads have all been started, since they are not the cost of its clients.
double warmUp(const RunningAgent& agent)
{
    Load(agent.server(), BUSY_CLIENTS, BUSY_IN_FLIGHT).run(RUN_TIME);
    return agent.residentBytes();
}

void printMemoryPerClient(const RunningAgent& agent, double residentBefore)
{
    std::printf("  resident memory per idle client  %12.1f KiB\n",
                (agent.residentBytes() - residentBefore) / CROWD / KIB);
}

void measureIdleClients()
{
    const RunningAgent agent;
    const double residentBefore = warmUp(agent);
    std::list<Load> clients;
    while (clients.size() < CROWD)
        clients.emplace_back(agent.server(), 1, 1).run(0s);
    std::printf("%d clients that log in one after another\n", CROWD);
    printMemoryPerClient(agent, residentBefore);
    std::printf("\n");
}

/// Here the memory includes what the heap keeps of the rush.
void measureCrowd(const RunningAgent& lonely)
{
    const RunningAgent agent;
    const double residentBefore = warmUp(agent);
    const auto start = Clock::now();
    Load crowd(agent.server(), CROWD, 1);
    crowd.run(0s);
    std::printf("%d clients that connect at once\n", CROWD);
    std::printf("  all logged in and answered after %12.0f ms\n", secondsSince(start) * MILLI);

    std::this_thread::sleep_for(RUN_TIME);
    const double usedBefore = agent.processorSeconds();
    std::this_thread::sleep_for(IDLE_TIME);
    printMemoryPerClient(agent, residentBefore);
    std::printf("  processor time in %d idle seconds %12.3f ms\n\n", static_cast<int>(IDLE_TIME.count()),
                (agent.processorSeconds() - usedBefore) * MILLI);

    compare({Side{"agent", lonely.server()}, Side{"agent with those idle clients", agent.server()}}, BUSY_CLIENTS,
            BUSY_IN_FLIGHT);
}

void measureLargeReplies(const RunningAgent& agent)
{
    Test::Client client = agent.connect();
    std::printf("%-34s %12s %10s\n", "A large reply", "ms", "ms/MiB");
    for (const std::size_t kibibytes : {256, 1024, 4096, 15360}) {
        const std::size_t size = kibibytes << 10;
        std::vector<double> times;
        for (int run = 0; run < RUNS; ++run) {
            const auto start = Clock::now();
            const auto reply = client.call("sample", formatText("<bulk><size>%u</size></bulk>", size));
            times.push_back(secondsSince(start) * MILLI);
            if (reply->body().value("sample/bulk").value_or("").size() != size)
                throw std::runtime_error("a large reply is not whole");
        }
        std::printf("  %5zu KiB %35.2f %10.2f\n", kibibytes, median(times), median(times) * KIB / kibibytes);
    }
}

void allowManyDescriptors()
{
    rlimit descriptors{};
    require(getrlimit(RLIMIT_NOFILE, &descriptors) == 0, "getrlimit");
    descriptors.rlim_cur = descriptors.rlim_max;
    require(setrlimit(RLIMIT_NOFILE, &descriptors) == 0, "setrlimit");
}

}  // namespace

int main()
try {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    allowManyDescriptors();

    double load = 0;
    getloadavg(&load, 1);
    std::printf("Echo of 64 bytes over the Unix socket, medians of %d runs; %u processors, load %.1f\n\n", RUNS,
                std::thread::hardware_concurrency(), load);

    const RunningAgent agent;
    compareWithRelay(agent);
    measureIdleClients();
    measureCrowd(agent);
    measureLargeReplies(agent);
} catch (const std::exception& error) {
    std::fprintf(stderr, "agent_bench: %s\n", error.what());
    return 1;
}
