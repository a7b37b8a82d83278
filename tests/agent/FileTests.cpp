// File transfers and traffic logs of a running agent.
#include "QKLCommon/QKLFiles.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Agent.h"
#include "support/CompatModule.h"
#include "support/Group.h"
#include "support/Promptly.h"

#include <gmock/gmock.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <random>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr std::size_t MIB = 1 << 20;

std::string noise(std::size_t size)
{
    std::string bytes(size, '\0');
    std::mt19937_64 random;
    for (std::size_t at = 0; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        std::memcpy(&bytes[at], &word, sizeof word);
    }
    return bytes;
}

/// The bytes behind the next message, which must be the answer to that read.
std::string download(Client& client, const std::string& id)
{
    const auto reply = client.receive();
    EXPECT_EQ(reply->id(), id);
    return client.receiveBytes(reply->body().firstElement().value().intValue(Tag::Size).value());
}

class Files : public testing::Test {
protected:
    Files()
    {
        agent.addUser("ann");
        agent.start();
        subscriber.emplace(agent.connect());
        module.attach(*subscriber);
    }

    std::string place(const Client& client, const std::string& name, const std::string& content) const
    {
        return agent.root().write("clients/" + std::string(client.greeting().origin()) + "/uploads/" + name, content);
    }

    /// How many bytes the agent has read from files.
    std::size_t bytesRead() const
    {
        std::string label;
        std::size_t count = 0;
        std::ifstream("/proc/" + std::to_string(agent.pid()) + "/io") >> label >> count;
        return count;
    }

    Agent agent{Agent::Stopped};
    CompatModule module{agent.root()};
    std::optional<Client> subscriber;
};

TEST_F(Files, LargeFileIsWrittenInBlocksAndReadBackIdentical)
{
    constexpr std::size_t BLOCK = 4 * MIB;
    for (const bool tls : {false, true}) {
        const std::string content = noise(tls ? 2 * BLOCK : 100 * MIB);
        auto client = tls ? agent.login("ann") : agent.connect();
        for (std::size_t offset = 0; offset < content.size(); offset += BLOCK) {
            const std::string id = client.send(fileTransfer("write_block", "big", BLOCK, offset));
            ASSERT_TRUE(client.sendBytes(std::string_view(content).substr(offset, BLOCK)));
            ASSERT_EQ(valueAt(client.finalReply(id), "/data/write_block/size"), std::to_string(BLOCK));
        }
        EXPECT_EQ(valueAt(client.call(fileTransfer("get_size", "big")), "/data/get_size/size"),
                  std::to_string(content.size()));
        EXPECT_TRUE(download(client, client.send(fileTransfer("read", "big", INT_MAX))) == content);
        EXPECT_EQ(errorCode(client.call("sample", "<echo/>")), 0);
    }
}

TEST_F(Files, ReadsInFlightMixNeitherWithEachOtherNorWithPackets)
{
    const std::string content = noise(3 * MIB);
    const struct {
        const char* command;
        std::size_t size, offset;
    } reads[] = {{"read", 2 * MIB + 1, 0}, {"read_block", 3 * MIB, 5}, {"read", 7, 1}, {"read", 9, 3 * MIB + 1}};

    // The first round is parked behind the login, and so is released all at once.
    auto client = agent.connect();
    place(client, "file", content);
    for (int round = 0; round < 2; ++round) {
        std::string burst;
        std::vector<std::string> ids;
        for (const auto& read : reads) {
            const auto message = fileTransfer(read.command, "file", read.size, read.offset);
            ids.emplace_back(message->id());
            message->serialize(burst);
        }
        client.sendBytes(burst);
        for (auto id = ids.begin(); const auto& read : reads)
            EXPECT_TRUE(download(client, *id++) == content.substr(std::min(read.offset, content.size()), read.size));
    }

    client.call({}, "<subscribe><name>news</name></subscribe>");
    subscriber->call({}, "<subscribe><name>news</name></subscribe>");
    client.call(fileTransfer("read", "file", content.size()));
    subscriber->call("sample", "<raise><name>news</name></raise>");
    subscriber->receive();
    EXPECT_TRUE(client.receiveBytes(content.size()) == content);
    EXPECT_TRUE(client.receive()->hasTarget("news"));
}

TEST_F(Files, HugeReadsAdvanceOnlyAsTheClientReadsAndAShrunkFileEndsThem)
{
    auto client = agent.connect();
    const std::string file = place(client, "huge", "");
    fs::resize_file(file, INT_MAX);
    const std::size_t before = bytesRead();
    for (int count = 0; count < 100; ++count)
        client.send(fileTransfer("read", "huge", INT_MAX));
    EXPECT_EQ(valueAt(client.receive(), "/data/read/size"), "2147483647");
    EXPECT_EQ(errorCode(subscriber->call("sample", "<echo/>")), 0);
    EXPECT_LT(bytesRead() - before, 4 * MIB);

    fs::resize_file(file, 5 * MIB);
    EXPECT_EQ(client.receiveBytes(6 * MIB).size(), 5 * MIB);
    EXPECT_TRUE(agent.awaitLog("the file has shrunk"));
}

TEST_F(Files, AnswersInPiecesWaitBehindAReadForItsReader)
{
    // The answers come in pieces of a request that the read finds under way, while its client reads neither.
    constexpr int ANSWERS = 80;
    constexpr std::size_t ANSWER_SIZE = 4 * MIB;
    constexpr std::size_t FILE_SIZE = 64 * MIB;
    auto client = agent.connect();
    fs::resize_file(place(client, "large", ""), FILE_SIZE);
    std::string commands;
    for (int count = 0; count < ANSWERS; ++count)
        commands += formatText("<bulk><size>%u</size></bulk>", ANSWER_SIZE);
    auto pieces = request("sample", commands);
    addFlags(*pieces, Flag::MultiPart);
    pieces->setTimeout(3);
    const std::string piecesId(pieces->id());
    const auto read = fileTransfer("read", "large", FILE_SIZE);
    std::string burst;
    pieces->serialize(burst);
    read->serialize(burst);

    const std::size_t before = residentFromNow(agent.pid());
    const std::size_t logged = agent.log().size();
    ASSERT_TRUE(client.sendBytes(burst));
    auto reply = client.receive();
    for (; reply->id() != read->id(); reply = client.receive())
        ASSERT_EQ(reply->id(), piecesId);
    ASSERT_EQ(valueAt(reply, "/data/read/size"), std::to_string(FILE_SIZE));
    ASSERT_EQ(client.receiveBytes(MIB).size(), MIB);

    // The instance waits for the client, and so runs out of time, rather than the client out of room.
    ASSERT_TRUE(eventually([&] {
        const std::string log = agent.log().substr(logged);
        return log.find("Terminating") != std::string::npos || log.find("does not read") != std::string::npos;
    }));
    EXPECT_THAT(agent.log().substr(logged), Not(HasSubstr("does not read")));
    if (!SANITIZED) {
        EXPECT_LT(statusOf(agent.pid(), "VmHWM") - before, 64 * MIB);
    }
    ASSERT_EQ(client.receiveBytes(FILE_SIZE - MIB).size(), FILE_SIZE - MIB);
    EXPECT_EQ(errorCode(client.finalReply(piecesId)), ErrorCode::Timeout);
    EXPECT_EQ(errorCode(client.call("sample", "<echo/>")), 0);
}

TEST_F(Files, ClientReachesOnlyItsOwnUploadsWhichGoWithIt)
{
    const std::string foreign = place(*subscriber, "file", "precious");
    std::optional client(agent.login("ann"));
    const std::string own = place(*client, "own", "");

    for (const auto& path : {foreign, fs::relative(foreign, fs::path(own).parent_path()).string()}) {
        EXPECT_EQ(valueAt(client->call(fileTransfer("read", path, 4)), "/data/read/error/code"), "400") << path;
        const std::string id = client->send(fileTransfer("write", path, 4));
        ASSERT_TRUE(client->sendBytes("evil"));
        EXPECT_EQ(valueAt(client->finalReply(id), "/data/write/error/code"), "400") << path;
    }
    EXPECT_EQ(readFile(foreign), "precious");

    EXPECT_TRUE(fentryExists(own));
    client.reset();
    EXPECT_TRUE(eventually([&] { return !fentryExists(own); }));
}

TEST_F(Files, NoTransferIsSentThroughALink)
{
    const std::string information =
        formatText("<address>127.0.0.1</address><port>%d</port><name>ann</name><password>%s</password>", agent.port(),
                   Agent::PASSWORD);
    const auto opened =
        subscriber->call({}, "<connect><connection_info>" + information + "</connection_info></connect>");
    const auto through = [&](QKLMessageHolder message) {
        message->root().setString(std::string(message->destination()), "dst/target");
        message->setDestination(valueAt(opened, "/data/system/id"));
        return subscriber->call(std::move(message));
    };

    for (const char* command : {"write", "read"})
        EXPECT_EQ(errorCode(through(fileTransfer(command, "file", MIB))), ErrorCode::Unauthorized) << command;
    EXPECT_EQ(errorCode(through(fileTransfer("get_size", "file"))), ErrorCode::FileInfo);
    EXPECT_EQ(errorCode(through(request("sample", "<echo/>"))), 0);
}

// Only an operator can send a file transfer to another agent: a client's own connection takes it for itself. The link
// of the agent that routes it answers it, and an exclusive one's far end, to its requester, and refuses it to all but
// full access. A slave's own client has none at the master: there it is the slave.
TEST(RoutedFiles, ALinkAnswersThemAndOnlyToFullAccess)
{
    Group group;
    for (Agent* agent : {&group.master, &group.slave}) {
        agent->addUser("bob", {Right::Control});
        agent->addPlugin(QKL_CALLER_PLUGIN);
    }
    group.start();

    for (const auto& [here, there] : {std::pair(&group.master, &group.slave), std::pair(&group.slave, &group.master)}) {
        auto local = here->connect();
        auto bob = here->login("bob");
        for (Client* client : {&bob, &local}) {
            for (const std::string way : {"", "exclusive_sync", "exclusive_async"}) {
                const bool full = client == &local && (here == &group.master || way.empty());
                const auto reply =
                    client->call("caller", formatText("<ask><way>%s</way><host>%s</host><to>file_transfer</to>"
                                                      "<command><path>file</path></command></ask>",
                                                      way, there->eid()));
                const std::string trace = formatText("from %s, way '%s'", here->eid(), way);
                if (full)
                    EXPECT_NE(errorCode(reply), ErrorCode::Unauthorized) << trace;
                else
                    EXPECT_EQ(errorCode(reply), ErrorCode::Unauthorized) << trace;
            }
            EXPECT_EQ(errorCode(client->call("sample", "<echo/>", there->eid())), 0);
        }
    }
}

TEST(TrafficLogs, FollowTheConfiguration)
{
    Agent agent(Agent::Stopped);
    agent.addUser("ann");
    agent.start();
    const auto logs = [&](const std::string& prefix = "[in]-SSL-127.0.0.1- ") {
        std::string all;
        for (const auto& entry : OpenDir(agent.root() / "log", false)) {
            if (entry.name.starts_with(prefix))
                all += readFile(agent.root() / "log/" + entry.name).value();
        }
        return all;
    };
    const auto switchTo = [&](const char* mode) { agent.configure("system/configuration/traffic_log", mode); };
    auto early = agent.login("ann");
    auto earlyLocal = agent.connect();
    const auto say = [&](const std::string& text, Client* client = nullptr) {
        (client ? *client : early).call("sample", "<echo><text>" + text + "</text></echo>");
    };

    say("before");
    EXPECT_EQ(logs(), "");

    switchTo("text");
    say("in-text");
    say("local-in-text", &earlyLocal);
    agent.login("ann");
    EXPECT_THAT(logs(), HasSubstr("<text>in-text</text>"));
    EXPECT_THAT(logs("[in] named pipe"), Not(HasSubstr("local-in-text"))) << "a local client keeps its settings";
    EXPECT_THAT(logs(), HasSubstr("<login"));
    EXPECT_THAT(logs(), Not(HasSubstr(Agent::PASSWORD)));

    switchTo("binary");
    say("in-binary");
    EXPECT_THAT(logs(), HasSubstr("in-binary"));
    EXPECT_THAT(logs(), Not(HasSubstr("<text>in-binary")));

    switchTo("off");
    say("afterwards");
    EXPECT_THAT(logs(), Not(HasSubstr("afterwards")));
}

TEST(TrafficLogs, StartedWithinAPacketHoldNoneOfItsBytes)
{
    Agent agent(Agent::Stopped);
    agent.addUser("ann");
    agent.start();
    const auto logs = [&] {
        std::vector<std::string> all;
        for (const auto& entry : OpenDir(agent.root() / "log", false)) {
            if (entry.name.starts_with("[in]-SSL"))
                all.push_back(readFile(agent.root() / "log/" + entry.name).value_or(""));
        }
        return all;
    };
    agent.configure("system/configuration/traffic_log", "text");
    auto client = agent.connectTls();
    const auto login = loginRequest("ann", Agent::PASSWORD);
    std::string bytes;
    login->serialize(bytes, WireForm::Binary);

    // The binary log begins in the middle of the password.
    const std::size_t split = bytes.find(Agent::PASSWORD) + 4;
    ASSERT_TRUE(eventually([&] { return logs().size() == 1; }));
    ASSERT_TRUE(client.sendBytes(std::string_view(bytes).substr(0, split)));
    ASSERT_TRUE(eventually([&] { return logs().front().find("[in]") != std::string::npos; }));
    agent.configure("system/configuration/traffic_log", "binary");
    ASSERT_TRUE(eventually([&] { return logs().size() == 2; }));
    ASSERT_TRUE(client.sendBytes(std::string_view(bytes).substr(split)));
    EXPECT_EQ(errorCode(client.finalReply(std::string(login->id()))), 0);
    EXPECT_EQ(errorCode(client.call("sample", "<echo><text>passes</text></echo>")), 0);

    for (const auto& log : logs()) {
        EXPECT_THAT(log, Not(HasSubstr(Agent::PASSWORD + 4)));
        EXPECT_THAT(log, HasSubstr("bytes that are no whole packet"));
    }
    EXPECT_THAT(logs(), testing::Contains(HasSubstr("passes")));
}

TEST(TrafficLogs, AndTheAgentsLogHoldNoSecretInEitherForm)
{
    Agent agent(Agent::Stopped);
    agent.addUser("ann");
    agent.start(6);
    const auto trafficLogs = [&] {
        std::string all;
        for (const auto& entry : OpenDir(agent.root() / "log", false))
            all += readFile(agent.root() / "log/" + entry.name).value_or("");
        return all;
    };

    std::vector<std::string> secrets{Agent::PASSWORD};
    for (const char* mode : {"text", "binary"}) {
        agent.configure("system/configuration/traffic_log", mode);
        for (const WireForm form : {WireForm::Binary, WireForm::Text}) {
            SCOPED_TRACE(testing::Message() << mode << " log, " << (form == WireForm::Text ? "text" : "binary"));
            auto client = agent.connectTls();
            client.pipe().setMessageType(form == WireForm::Binary);
            const auto login = loginRequest("ann", Agent::PASSWORD);
            std::string bytes;
            login->serialize(bytes, form);

            // Each read of the agent's adds a record, so the password is split across two of them.
            const std::size_t before = trafficLogs().size();
            ASSERT_TRUE(client.sendBytes(std::string_view(bytes).substr(0, bytes.size() / 2)));
            ASSERT_TRUE(eventually([&] { return trafficLogs().size() > before; }));
            ASSERT_TRUE(client.sendBytes(std::string_view(bytes).substr(bytes.size() / 2)));
            EXPECT_EQ(errorCode(client.finalReply(std::string(login->id()))), 0);

            const auto generated = client.call("", "<generate_pass/>");
            secrets.push_back(valueAt(generated, "/data/system/login_record/password"));
            ASSERT_FALSE(secrets.back().empty());
            EXPECT_EQ(errorCode(client.call("sample", "<echo><text>passes</text></echo>")), 0);
        }
    }

    // A link that logs in to an agent with a password, which its own traffic log records too.
    const std::string information =
        formatText("<address>127.0.0.1</address><port>%d</port><name>ann</name><password>%s</password>", agent.port(),
                   Agent::PASSWORD);
    auto local = agent.connect();
    const auto opened = local.call({}, "<connect><connection_info>" + information + "</connection_info></connect>");
    EXPECT_EQ(errorCode(opened), 0);
    auto through = request("sample", "<echo><text>passes</text></echo>");
    through->root().setString("sample", "dst/target");
    through->setDestination(valueAt(opened, "/data/system/id"));
    EXPECT_EQ(errorCode(local.call(std::move(through))), 0);

    const std::string logs = trafficLogs();
    EXPECT_THAT(logs, HasSubstr("OperatorID: " + valueAt(opened, "/data/system/id")));
    EXPECT_THAT(logs, HasSubstr("passes"));
    EXPECT_THAT(logs, HasSubstr("***"));
    const std::string agentLog = agent.log();
    for (const auto& secret : secrets) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in a traffic log";
        EXPECT_EQ(agentLog.find(secret), std::string::npos) << secret << " in the agent's log";
    }
}

TEST(TrafficLogs, MaskASecretThatFollowsBytesOfAFileInOneRead)
{
    Agent agent(Agent::Stopped);
    agent.addUser("ann");
    CompatModule module{agent.root()};  // without which there are no uploads
    agent.start();
    auto local = agent.connect();
    module.attach(local);
    const auto trafficLogs = [&] {
        std::string all;
        for (const auto& entry : OpenDir(agent.root() / "log", false))
            all += readFile(agent.root() / "log/" + entry.name).value_or("");
        return all;
    };
    constexpr const char* SECRET = "behind-the-upload";
    // A file may hold what looks like the start of a packet. Such bytes are kept only where they cannot be one.
    const struct {
        const char* mode;
        WireForm form;
        std::string upload;
        bool kept;
    } cases[] = {{"binary", WireForm::Binary, std::string(100, 'x'), true},
                 {"binary", WireForm::Text, std::string(100, 'x'), true},
                 {"binary", WireForm::Binary, "x<packet " + std::string(100, 'x'), false},
                 {"binary", WireForm::Text, "x\xC1" + std::string(100, 'x'), true},
                 {"text", WireForm::Text, std::string(100, 'x'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " log, upload " << c.upload.substr(0, 10));
        agent.configure("system/configuration/traffic_log", c.mode);
        for (const auto& entry : OpenDir(agent.root() / "log", false))
            fs::remove(agent.root() / "log/" + entry.name);
        auto client = agent.login("ann");
        client.pipe().setMessageType(c.form == WireForm::Binary);
        agent.root().write("clients/" + std::string(client.greeting().origin()) + "/uploads/file", "");

        // Sent in one go, the file's bytes and the packet behind them come to the agent in one read.
        std::string burst;
        const auto write = fileTransfer("write_block", "file", c.upload.size(), 0);
        const std::string writeID(write->id());
        write->serialize(burst, c.form);
        burst += c.upload;
        const auto echo = request("sample", formatText("<echo><password>%s</password></echo>", SECRET));
        const std::string echoID(echo->id());
        echo->serialize(burst, c.form);
        ASSERT_TRUE(client.sendBytes(burst));
        EXPECT_EQ(errorCode(client.finalReply(writeID)), 0);
        EXPECT_EQ(errorCode(client.finalReply(echoID)), 0);
        const std::string logs = trafficLogs();
        EXPECT_EQ(logs.find(SECRET), std::string::npos);
        EXPECT_EQ(logs.find(c.upload) != std::string::npos, c.kept);
    }
}

}  // namespace
}  // namespace QKL::Test
