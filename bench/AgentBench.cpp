// A real agent beside the bare relay. What is compared takes turns in short runs, so that a busy machine slows both
// sides alike; each figure is the median of its runs.
#include "Load.h"
#include "QKLCommon/QKLFiles.h"
#include "support/Agent.h"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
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
constexpr auto PEAK_INTERVAL = 5ms;
constexpr int LOG_LEVEL = 1;  ///< as `qklagent run` has it
constexpr double MICRO = 1e6, MILLI = 1e3, KIB = 1024, MIB = KIB * KIB;

double residentBytes(pid_t process)
{
    const std::string pages = readFile("/proc/" + std::to_string(process) + "/statm").value();
    return std::stod(pages.substr(pages.find(' '))) * getpagesize();
}

struct RunningAgent : Test::Agent {
    explicit RunningAgent(Start start = Running) : Agent(Stopped)
    {
        if (start == Running)
            Agent::start(LOG_LEVEL);
    }

    Server server() const { return {socket(), true}; }

    double residentBytes() const { return ::residentBytes(pid()); }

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
    std::printf("  %-32s %12.2f %10.2f %10.2f\n", "ratio", results[1].rate / results[0].rate,
                results[1].p50 / results[0].p50, results[1].p99 / results[0].p99);

    // Each pair of runs ran back to back, so the spread of their ratios shows how far the machine moved them.
    std::vector<double> ratios;
    for (int run = 0; run < RUNS; ++run)
        ratios.push_back(runs[1][run].rate / runs[0][run].rate);
    std::printf("  %-32s %12.2f   from %.2f to %.2f, middle half %.2f to %.2f\n\n", "rate ratio of the pairs",
                median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios),
                quantile(ratios, 0.25), quantile(ratios, 0.75));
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
    const double usedIdle = agent.processorSeconds();
    std::printf("  processor time in %d idle seconds %12.3f ms\n", static_cast<int>(IDLE_TIME.count()),
                (usedIdle - usedBefore) * MILLI);
    // The heap gives back in its first idle second what the rush left, and then the agent has nothing left to do.
    std::this_thread::sleep_for(IDLE_TIME);
    std::printf("  and in the %d seconds after those %10.3f ms\n\n", static_cast<int>(IDLE_TIME.count()),
                (agent.processorSeconds() - usedIdle) * MILLI);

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
    std::printf("\n");
}

/// The most resident memory of a process while it lives.
class PeakWatch {
public:
    explicit PeakWatch(pid_t process)
        : m_thread([this, process](const std::stop_token& stop) {
              for (; !stop.stop_requested(); std::this_thread::sleep_for(PEAK_INTERVAL))
                  m_peak = std::max(m_peak.load(), residentBytes(process));
          })
    {
    }

    double peak() const { return m_peak; }

private:
    std::atomic<double> m_peak = 0;
    std::jthread m_thread;
};

/// Clients at once ask for large replies, which ten operator threads build in pieces; a part of them go through a
/// slave, which is killed meanwhile and started again. What matters is what the master keeps of it when it is idle.
class Burst {
public:
    Burst()
    {
        m_slave.join(m_master);
        m_slave.start(LOG_LEVEL);
        m_master.start(LOG_LEVEL);
        awaitSlave();
    }

    void run()
    {
        std::printf("Resident memory of an agent, MiB, in %d bursts of %d replies of 1 to 3.5 MB from %d clients at "
                    "once,\n%d of them through a slave that is killed and started again in each burst\n",
                    BURSTS, BURST_CLIENTS * BURST_CALLS, BURST_CLIENTS, BURST_CLIENTS / SLAVE_SHARE);
        std::printf("  %-14s %10s %10s", "", "before", "peak");
        for (const auto idle : IDLE_STEPS)
            std::printf("   idle %2llds", static_cast<long long>(idle.count()));
        std::printf("\n");

        warmUp(m_master);
        for (int burst = 1; burst <= BURSTS; ++burst) {
            const double before = m_master.residentBytes();
            const auto start = Clock::now();
            std::optional<PeakWatch> watch(m_master.pid());
            runOnce();
            const double peak = std::max(watch->peak(), m_master.residentBytes());
            watch.reset();
            std::printf("  burst %d, %3.1f s %10.1f %10.1f", burst, secondsSince(start), before / MIB, peak / MIB);
            auto idleSince = Clock::now();
            for (const auto idle : IDLE_STEPS) {
                std::this_thread::sleep_until(idleSince + idle);
                std::printf(" %10.1f", m_master.residentBytes() / MIB);
            }
            std::printf("\n");
        }
        std::printf("  %d requests through the slave ended in an error and were asked again\n\n", m_lost.load());
    }

private:
    void runOnce()
    {
        std::atomic<int> done = 0;
        std::vector<std::string> failures(BURST_CLIENTS);
        {
            std::vector<std::jthread> clients;
            for (int index = 0; index < BURST_CLIENTS; ++index)
                clients.emplace_back([&, index] {
                    try {
                        ask(index);
                    } catch (const std::exception& error) {
                        failures[index] = error.what();
                    }
                    ++done;
                });
            // Kills the slave while it has replies under way.
            while (done < BURST_CLIENTS / 2)
                std::this_thread::sleep_for(PEAK_INTERVAL);
            m_slave.kill();
            m_slave.restart();
            awaitSlave();
        }
        for (const std::string& failure : failures) {
            if (!failure.empty())
                throw std::runtime_error(failure);
        }
    }

    void awaitSlave() const
    {
        Test::Client client = m_master.connect();
        if (!Test::eventually([&] { return Test::errorCode(client.call("sample", "<echo/>", m_slave.eid())) == 0; }))
            throw std::runtime_error("the master does not reach its slave");
    }

    /// Through the slave, a reply may end in an error while it is away; then the client asks again a little later.
    void ask(int index) const
    {
        const bool throughSlave = index % SLAVE_SHARE == 0;
        Test::Client client = m_master.connect();
        for (int call = 0, errors = 0; call < BURST_CALLS;) {
            const std::size_t size = SMALLEST + (index * BURST_CALLS + call) * STEP % (LARGEST - SMALLEST);
            const auto reply = client.call("sample", formatText("<bulk><size>%zu</size></bulk>", size),
                                           throughSlave ? m_slave.eid() : std::string());
            if (reply->body().value("sample/bulk").value_or("").size() == size) {
                ++call;
                continue;
            }
            if (!throughSlave || ++errors > MOST_ERRORS)
                throw std::runtime_error("a large reply is not whole");
            ++m_lost;
            std::this_thread::sleep_for(AFTER_ERROR);
        }
    }

    static constexpr int BURSTS = 3;
    static constexpr int BURST_CLIENTS = 40;
    static constexpr int BURST_CALLS = 15;
    static constexpr int SLAVE_SHARE = 4;  ///< every fourth client
    static constexpr std::size_t SMALLEST = 1'000'000, LARGEST = 3'500'000, STEP = 377'777;
    static constexpr std::array IDLE_STEPS{1s, 5s, 15s};
    static constexpr int MOST_ERRORS = 500;
    static constexpr auto AFTER_ERROR = 10ms;

    mutable std::atomic<int> m_lost = 0;  ///< replies through the slave that ended in an error
    RunningAgent m_master{Test::Agent::Stopped};
    RunningAgent m_slave{Test::Agent::Stopped};
};

void allowManyDescriptors()
{
    rlimit descriptors{};
    require(getrlimit(RLIMIT_NOFILE, &descriptors) == 0, "getrlimit");
    descriptors.rlim_cur = descriptors.rlim_max;
    require(setrlimit(RLIMIT_NOFILE, &descriptors) == 0, "setrlimit");
}

}  // namespace

/// Without arguments it measures all; else what they name: speed, clients, large, memory.
int main(int argc, char* argv[])
try {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    allowManyDescriptors();
    const std::vector<std::string_view> asked(argv + 1, argv + argc);
    const auto wanted = [&](std::string_view part) { return asked.empty() || std::ranges::count(asked, part) > 0; };

    double load = 0;
    getloadavg(&load, 1);
    std::printf("Echo of 64 bytes over the Unix socket, medians of %d runs; %u processors, load %.1f\n\n", RUNS,
                std::thread::hardware_concurrency(), load);

    const RunningAgent agent;
    if (wanted("speed"))
        compareWithRelay(agent);
    if (wanted("clients")) {
        measureIdleClients();
        measureCrowd(agent);
    }
    if (wanted("large"))
        measureLargeReplies(agent);
    if (wanted("memory"))
        Burst().run();
} catch (const std::exception& error) {
    std::fprintf(stderr, "agent_bench: %s\n", error.what());
    return 1;
}
