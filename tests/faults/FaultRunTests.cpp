// One fault after another is done to a master and its slave, while well-behaved clients keep calling.
#include "QKLMessage/QKLPackets.h"
#include "Regulars.h"
#include "Shortage.h"
#include "support/Group.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <random>

namespace QKL::Test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;

const std::string USER = "ann";
const Road THREADS{"sample"};
const Road PROGRAMS{"sample_extern"};

/// How far a client has come.
enum class Stage { LocalGreeted, LocalLoggedIn, TlsGreeted, TlsLoggedIn };
constexpr Stage STAGES[] = {Stage::LocalGreeted, Stage::LocalLoggedIn, Stage::TlsGreeted, Stage::TlsLoggedIn};

std::string bytesOf(const QKLMessageHolder& message, WireForm form)
{
    std::string bytes;
    message->serialize(bytes, form);
    return bytes;
}

std::string noise(std::size_t size)
{
    std::minstd_rand random;
    std::string bytes(size, '\0');
    std::ranges::generate(bytes, [&] { return static_cast<char>(random()); });
    return bytes;
}

QKLMessageHolder sleepRequest(const Road& road, int milliseconds)
{
    return request(road.target, "<sleep><ms>" + std::to_string(milliseconds) + "</ms></sleep>", road.host);
}

/// A connection to the TLS port that has sent these bytes and will say no more.
QKLHandlePtr knock(const Agent& agent, std::string_view bytes = {})
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(agent.port());
    const auto handle = makeHandle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(handle->getHandle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("the agent does not listen");
    send(handle->getHandle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return handle;
}

/// Connects until the agent, which must be short of descriptors, has none left.
std::vector<QKLHandlePtr> useUpDescriptors(const Agent& agent)
{
    std::vector<QKLHandlePtr> crowd(agent.descriptorCount() + 32);
    std::ranges::generate(crowd, [&] { return knock(agent); });
    EXPECT_TRUE(agent.awaitLog("Cannot accept clients"));
    return crowd;
}

/// Ends the connection as the death of its process or host would.
void vanish(Client client)
{
    const linger reset{1, 0};
    setsockopt(client.pipe().getReadHandle()->getHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.pipe().detach();
}

class FaultRun : public testing::Test, protected Group {
protected:
    Client arrive(Stage stage) const
    {
        const bool local = stage == Stage::LocalGreeted || stage == Stage::LocalLoggedIn;
        Client client = local ? master.connect() : master.connectTls();
        if (stage == Stage::LocalLoggedIn)
            client.call({}, "<ping/>");
        if (stage == Stage::TlsLoggedIn && errorCode(client.login(master.eid(), ticket)) != 0)
            throw std::runtime_error("a client cannot log in");
        return client;
    }

    void expectThrownOut(Stage stage, std::string_view bytes) const
    {
        Client client = arrive(stage);
        client.sendBytes(bytes);
        EXPECT_TRUE(client.awaitClose()) << "stage " << static_cast<int>(stage) << ", " << bytes.size() << " bytes";
    }

    void sendGarbage()
    {
        const auto abyss = makePacket();
        auto bottom = abyss->root();
        for (int depth = 0; depth <= MAX_PACKET_DEPTH; ++depth)
            bottom = bottom.append("deeper");

        for (const Stage stage : STAGES) {
            for (const auto& garbage :
                 {"?" + noise(4096), "<packet><data></packet>\0"s, bytesOf(abyss, WireForm::Binary)})
                expectThrownOut(stage, garbage);
        }
        knock(master, noise(4096));
    }

    void sendHalfPackets()
    {
        for (const Stage stage : STAGES) {
            for (const WireForm form : {WireForm::Text, WireForm::Binary}) {
                const std::string packet = bytesOf(request("sample", "<echo/>"), form);
                Client client = arrive(stage);
                client.sendBytes(packet.substr(0, packet.size() / 2));
                if (form == WireForm::Text)
                    vanish(std::move(client));
                else
                    loiterers.push_back(std::move(client));
            }
        }
    }

    void sendOversizedPackets()
    {
        for (const Stage stage : STAGES)
            expectThrownOut(stage, stage == Stage::TlsGreeted ? "\xC1\0\x20\0\0"s : "\xC1\xFF\xFF\xFF\xFF"s);

        // The text form announces no length, so it takes all the bytes to break the limit.
        expectThrownOut(Stage::TlsGreeted,
                        "<packet>" + std::string(QKLEventLoopPipePrototype::ANONYMOUS_PACKET_LIMIT, 'x'));
    }

    void stallInHandshakes()
    {
        const std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03"s;
        for (std::size_t size = 0; size <= hello.size(); ++size)
            stalled.push_back(knock(master, hello.substr(0, size)));
        EXPECT_EQ(errorCode(arrive(Stage::TlsLoggedIn).call("sample", "<echo/>")), 0);
    }

    void neverRead()
    {
        constexpr std::size_t SIZE = 512 << 10;
        const std::string bulk = "<bulk><size>" + std::to_string(SIZE) + "</size></bulk>";
        const auto order = [&](Client& client) {
            std::vector<std::string> ids;
            for (const Road& road : {THREADS, toSlave, THREADS, toSlave, THREADS, THREADS})
                ids.push_back(client.send(request(road.target, bulk, road.host)));
            return ids;
        };
        order(loiterers.emplace_back(arrive(Stage::TlsLoggedIn)));
        order(loiterers.emplace_back(arrive(Stage::LocalLoggedIn)));

        // One that only reads late loses nothing.
        Client late = arrive(Stage::LocalLoggedIn);
        const auto ids = order(late);
        regulars->awaitRounds();
        for (const auto& id : ids)
            EXPECT_EQ(valueAt(late.finalReply(id), "/data/sample/bulk").size(), SIZE);
    }

    void vanishInMidRequest()
    {
        for (const Stage stage : {Stage::LocalLoggedIn, Stage::TlsLoggedIn}) {
            Client client = arrive(stage);
            client.call({}, "<subscribe><name>rain</name></subscribe>");
            for (const Road& road : roads)
                startSleeper(client, sleepRequest(road, 500));
            client.send(request("sample", "<relay><to>sample</to><host>" + slave.eid() + "</host></relay>"));
            client.send(request("sample", "<raise><name>rain</name></raise>"));
            vanish(std::move(client));
        }

        // These go while their login is under way, with requests waiting behind it.
        for (const Stage stage : {Stage::LocalGreeted, Stage::TlsGreeted}) {
            Client client = arrive(stage);
            client.send(request(
                {}, formatText("<login><name>%s</name><password>%s</password></login>", USER, Agent::PASSWORD)));
            for (const Road& road : roads)
                client.send(sleepRequest(road, 1));
            vanish(std::move(client));
        }
    }

    void flood()
    {
        regulars->excuse(PROGRAMS, ErrorCode::QueueFull);
        StrictClient flooder(master.connect(), PROGRAMS);
        flooder.ask(300);
        EXPECT_THAT(flooder.collect(), testing::IsSubsetOf({ErrorCode::QueueFull}));
    }

    void killPrograms()
    {
        regulars->excuse(PROGRAMS, ErrorCode::Incomplete);
        Client client = master.connect();
        const std::string id = startSleeper(client, sleepRequest(PROGRAMS, 100'000));
        const auto victims = master.children();
        for (const pid_t child : victims)
            kill(child, SIGKILL);
        EXPECT_EQ(errorCode(client.finalReply(id)), ErrorCode::Incomplete);
        EXPECT_TRUE(eventually([&] {
            const auto left = master.children();
            return std::ranges::find_first_of(left, victims) == left.end();
        }));
    }

    void killSlave()
    {
        regulars->excuse(toSlave, ErrorCode::LinkClosed);
        StrictClient client(master.connect(), toSlave);
        kill(slave.pid(), SIGSTOP);
        siginfo_t stopped{};
        waitid(P_PID, slave.pid(), &stopped, WSTOPPED | WEXITED | WNOWAIT);
        client.ask(20);
        EXPECT_EQ(errorCode(master.connect().call("sample", "<echo/>")), 0);

        slave.kill();
        EXPECT_THAT(client.collect(), ElementsAre(ErrorCode::LinkClosed));
        regulars->awaitRounds();
        slave.restart();
    }

    void replaceConfiguration()
    {
        for (const char* limit : {"1", "3", "10"}) {
            master.configure("director/configuration/default_pool/normal_limit", limit);
            slave.configure("director/configuration/default_pool/normal_limit", limit);
            regulars->awaitRounds();
        }
    }

    void runOutOfDescriptors()
    {
        // A new instance finds nothing left for its loop.
        regulars->excuse(THREADS, ErrorCode::Incomplete);
        const Shortage shortage(master.pid(), RLIMIT_NOFILE, master.descriptorCount() + 8);
        const auto crowd = useUpDescriptors(master);
        regulars->awaitRounds();
    }

    const Road toSlave{"sample", slave.eid()};
    const std::vector<Road> roads{THREADS, PROGRAMS, toSlave};
    std::string ticket;  ///< of the user, since checking a password takes seconds under a sanitizer
    std::optional<Regulars> regulars;
    // These stay to the end of the run.
    std::vector<Client> loiterers;
    std::vector<QKLHandlePtr> stalled;
};

TEST_F(FaultRun, TheAgentKeepsServingLosesNoReplyAndKeepsNothing)
{
    master.addUser(USER);
    master.start();
    const Client first = arrive(Stage::LocalLoggedIn);
    const int descriptors = master.descriptorCount();
    slave.start();
    ticket = valueAt(master.login(USER).call({}, "<generate_pass/>"), "/data/system/login_record/password");
    regulars.emplace();
    for (const Road& road : roads) {
        regulars->add(arrive(Stage::LocalLoggedIn), road);
        regulars->add(arrive(Stage::TlsLoggedIn), road);
    }
    regulars->awaitRecovery();

    using Run = std::remove_pointer_t<decltype(this)>;
    const std::pair<const char*, void (Run::*)()> faults[] = {
        {"garbage", &Run::sendGarbage},
        {"half packets", &Run::sendHalfPackets},
        {"oversized packets", &Run::sendOversizedPackets},
        {"stalled handshakes", &Run::stallInHandshakes},
        {"clients that do not read", &Run::neverRead},
        {"clients that vanish", &Run::vanishInMidRequest},
        {"a flood", &Run::flood},
        {"killed programs", &Run::killPrograms},
        {"a killed slave", &Run::killSlave},
        {"new configurations", &Run::replaceConfiguration},
        {"no descriptors", &Run::runOutOfDescriptors},
    };
    for (const auto& [name, fault] : faults) {
        std::cout << "Fault: " << name << std::endl;
        (this->*fault)();
        regulars->awaitRecovery();
    }

    regulars.reset();
    loiterers.clear();
    stalled.clear();
    slave.stop();
    master.configure([](QKLMessageIterator) {});  // makes the pools drop the instances that they keep
    EXPECT_TRUE(eventually([&] { return master.descriptorCount() == descriptors; }))
        << master.descriptorCount() << " descriptors after " << descriptors;
    EXPECT_TRUE(eventually([&] { return master.children().empty(); }));

    const auto entriesOf = [&](const char* folder) {
        return std::distance(std::filesystem::directory_iterator(master.root() / folder), {});
    };
    EXPECT_TRUE(eventually([&] { return entriesOf("clients") == 1 && entriesOf("uploads") == 0; }));
}

TEST(LackOfDescriptors, LeavesNoRequestUnanswered)
{
    Agent agent;
    Client client = agent.connect();
    auto configuration = makeRequest({}, {});
    configuration->body().appendChildren(client.call({}, "<get_configuration/>")->body());

    std::string waiting;
    {
        const Shortage shortage(agent.pid(), RLIMIT_NOFILE, agent.descriptorCount());
        const auto crowd = useUpDescriptors(agent);
        EXPECT_EQ(errorCode(client.call(std::move(configuration))), ErrorCode::WriteFile);
        EXPECT_EQ(errorCode(client.call("sample", "<echo/>")), ErrorCode::Incomplete);
        waiting = client.send(request("sample_extern", "<echo/>"));
        EXPECT_TRUE(agent.awaitLog("sample_extern: Can't execute"));
    }

    // No further request comes to remind the pool of this one.
    EXPECT_EQ(errorCode(client.finalReply(waiting)), 0);
    EXPECT_EQ(errorCode(agent.connect().call("sample", "<echo/>")), 0);
}

}  // namespace
}  // namespace QKL::Test
