// An agent that dies while it saves its configuration.
#include "QKLMessage/QKLPackets.h"
#include "Shortage.h"
#include "support/Agent.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/inotify.h>

#include <csignal>

namespace QKL::Test {
namespace {

/// Several blocks of a disk.
constexpr std::size_t FILLING = 16 << 10;

/// Sees what happens to the files of one folder from now on.
class FolderWatch {
public:
    FolderWatch(const std::string& folder, std::uint32_t events) : m_events(inotify_init1(IN_CLOEXEC))
    {
        if (inotify_add_watch(m_events.getHandle(), folder.c_str(), events) < 0)
            throw std::runtime_error("cannot watch " + folder);
    }

    [[nodiscard]] bool await() const
    {
        pollfd events{m_events.getHandle(), POLLIN, 0};
        return poll(&events, 1, std::chrono::milliseconds(PATIENCE).count()) == 1;
    }

private:
    QKLHandle m_events;
};

class DyingSave : public testing::Test {
protected:
    void SetUp() override
    {
        agent.configure("filling", filling(saved));
        agent.start(1);  // its log stays empty, and so within any limit on files
        files = filesInEtc();
    }

    static std::string filling(char letter) { return std::string(FILLING, letter); }

    std::ptrdiff_t filesInEtc() const { return std::distance(std::filesystem::directory_iterator(etc), {}); }

    /// A client that has asked for a configuration that differs from the saved one all through.
    Client beginSave()
    {
        Client client = agent.connect();
        auto configuration = makeRequest({}, {});
        configuration->body().appendChildren(client.call({}, "<get_configuration/>")->body());
        configuration->body().setString(filling(++proposed), "filling");
        client.send(std::move(configuration));
        return client;
    }

    /// Starts the dead agent, and says whether it has the new configuration rather than the old one.
    bool comesBackChanged()
    {
        agent.restart();
        EXPECT_EQ(filesInEtc(), files) << "temporary files pile up";
        const std::string found = valueAt(agent.connect().call({}, "<get_configuration/>"), "/data/filling");
        EXPECT_TRUE(found == filling(saved) || found == filling(proposed));
        saved = found.front();
        return saved == proposed;
    }

    Agent agent{Agent::Stopped};
    const std::string etc = agent.root() / "etc";
    char saved = 'a';
    char proposed = 'a';
    std::ptrdiff_t files = 0;
};

TEST_F(DyingSave, LeavesAWholeOldOrAWholeNewFile)
{
    // The system kills a process at the very byte with which a file outgrows its limit.
    for (const std::size_t written : {FILLING / 8, FILLING}) {
        const Shortage noCoreDump(agent.pid(), RLIMIT_CORE, 0), space(agent.pid(), RLIMIT_FSIZE, written);
        ASSERT_TRUE(beginSave().awaitClose());
        EXPECT_EQ(agent.wait(), 128 + SIGXFSZ);
        EXPECT_FALSE(comesBackChanged());
    }

    for (const std::uint32_t moment : {IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO}) {
        const FolderWatch watch(etc, moment);
        const Client client = beginSave();
        ASSERT_TRUE(watch.await());
        agent.kill();
        EXPECT_TRUE(comesBackChanged() || moment != IN_MOVED_TO);
    }

    EXPECT_EQ(errorCode(beginSave().receive()), 0);
    agent.kill();
    EXPECT_TRUE(comesBackChanged());
}

}  // namespace
}  // namespace QKL::Test
