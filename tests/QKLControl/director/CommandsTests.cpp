#include "DirectorFixture.h"
#include "QKLCommon/QKLHost.h"
#include "QKLConnection/QKLSSLPipe.h"

#include <sys/stat.h>

namespace QKL::Test {
namespace {

using Commands = DirectorFixture;

TEST_F(Commands, EachNeedsItsOwnRightAndNoOther)
{
    start();
    const std::map<std::string, int> rights = {{"get_version", 3},     {"count_registered", 3},
                                               {"get_vocabulary", 3},  {"get_eid", 3},
                                               {"register_client", 4}, {"ping", 5},
                                               {"broadcast", 5},       {"get_plugins", 6},
                                               {"get_state", 6},       {"get_configuration", 6},
                                               {"configuration", 7},   {"cancel", 8},
                                               {"connect", 8}};
    for (const auto& [command, needed] : rights) {
        for (int right = 3; right <= 8; ++right) {
            client->ask(element("security_token", "user:ann right:" + std::to_string(right)) +
                        element("data", element("system", element(command, ""))));
            EXPECT_EQ(codes(client->take()) == Codes{ErrorCode::Unauthorized}, right != needed)
                << command << " with right " << right;
        }
    }
}

TEST_F(Commands, FaultyOnesAreAnsweredWithTheirErrors)
{
    start();
    const struct {
        const char* command;
        Codes expected;
    } cases[] = {
        {"<Ping/>", {401}},
        {"<ping/><get_eid/><nonsense/>", {0}},
        {"<load_plugin/>", {424}},
        {"<unload_plugin/>", {424}},
        {"<cancel/>", {400}},
        {"<register_client/>", {400}},
        {"<subscribe/>", {400}},
        {"<subscribe><name>a</name><name>a</name><name/><name>b</name></subscribe>", {0, 300, 400}},
        {"<unsubscribe><name>b</name><name>a</name><name>a</name></unsubscribe>", {301, 0, 301}},
        {"<subscribe><name>qkclient7-x</name><name>c</name></subscribe>", {414, 0}},
        {"<distribute/>", {2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes(client->command(c.command)), c.expected) << c.command;

    client->tell("<data><system><nonsense/></system></data>");
    client->tell("<data><sample><echo/></sample></data>");
    EXPECT_THAT(client->received, IsEmpty());

    for (const char* body : {"<data><sample><echo/></sample></data>", "<data><system/></data>"}) {
        client->ask(body);
        EXPECT_EQ(codes(client->take()), Codes{ErrorCode::InvalidPacket}) << body;
    }
}

TEST_F(Commands, OnlyTheAgentsOwnTokenSubscribesInternally)
{
    start();
    client->command("<subscribe><name>inner</name></subscribe>");
    client->command("<subscribe><name>outer</name></subscribe>", "<security_token>role:4 role:6</security_token>");

    EXPECT_THAT(director->m_internalSubscriptions, ElementsAre(testing::Key("inner")));
    EXPECT_THAT(director->m_clientSubscriptions, ElementsAre(testing::Key("outer")));
}

TEST_F(Commands, CancelAsksOneAccesserOrAllAndThenUpstream)
{
    start();
    add("idle");
    add("worker")->running = "1";
    const auto other = add("other");
    const auto cancel = [](const Ref<Probe>& from, const std::string& id, const std::string& more = {}) {
        return codes(from->command(element("cancel", element("message_id", id) + more)));
    };

    EXPECT_EQ(cancel(client, "1"), Codes{0});
    EXPECT_EQ(cancel(client, "1", "<target>worker</target>"), Codes{0});
    EXPECT_EQ(cancel(client, "1", "<target>idle</target>"), Codes{ErrorCode::NoSuchMessage});
    EXPECT_EQ(cancel(other, "1"), Codes{ErrorCode::NoSuchMessage}) << "with nobody above to ask, the search ends here";
    EXPECT_EQ(cancel(other, "1", "<global/>"), Codes{0});

    const auto upstream = makeRef<Probe>(director, "upstream");
    director->initAccesser(upstream);
    EXPECT_EQ(cancel(upstream, "2"), Codes{ErrorCode::NoSuchMessage});
    client->ask("<data><system><cancel><message_id>2</message_id></cancel></system></data>");
    EXPECT_THAT(client->received, IsEmpty());
    EXPECT_EQ(upstream->received.size(), 1u);

    // Nobody else would answer it.
    upstream->refuses = true;
    EXPECT_EQ(cancel(client, "2"), Codes{ErrorCode::Busy});
}

TEST_F(Commands, RegistrationsAreCountedAndStatesSelected)
{
    start();
    const auto other = add("other");
    for (const auto& [from, id] : {std::pair(client, "x"), {client, "x"}, {other, "x"}, {other, "a"}})
        from->command(element("register_client", element("id", id)));
    const auto listed = [&](const std::string& command, const char* entry, const char* field) {
        const auto reply = client->command(command);
        std::vector<std::string> values;
        for (const auto each : reply->root().child("/data/system")->children(entry))
            values.emplace_back(each.value(field).value_or(""));
        return values;
    };

    EXPECT_THAT(listed("<count_registered/>", "registered", "id"), ElementsAre("a", "x"));
    EXPECT_THAT(listed("<count_registered/>", "registered", "count"), ElementsAre("1", "3"));
    EXPECT_THAT(listed("<count_registered><id>y</id></count_registered>", "registered", "count"), ElementsAre("0"));
    EXPECT_THAT(listed("<get_state/>", "state", "operator"), ElementsAre("client", "other"));
    EXPECT_THAT(listed("<get_state><id>other</id></get_state>", "state", "operator"), ElementsAre("other"));
}

TEST_F(Commands, DistributeIsLeftToTheSystemOperator)
{
    start();
    const auto system = add("system");
    client->ask("<data><system><distribute/></system></data>");
    EXPECT_THAT(client->received, IsEmpty());
    EXPECT_EQ(system->received.at(0)->destination(), "system");

    system->refuses = true;
    EXPECT_EQ(codes(client->command("<uninstall/>")), Codes{ErrorCode::Busy});
}

TEST_F(Commands, OldClientsGetTheCompatibilityFilesAndCannotConfigure)
{
    start();
    root.write("etc/compat/reveded.conf", "<data><old>settings</old></data>");
    root.write("etc/compat/reveded.voc.windows", "<data><parameter><id>old</id></parameter></data>");
    for (const char* command : {"get_configuration", "get_vocabulary"})
        client->ask(element("data", element("system", element(command, ""))), R"(flags="2" version="39999")");
    client->ask(configuration(), R"(flags="2" version="39999")");

    ASSERT_EQ(client->received.size(), 3u);
    EXPECT_EQ(valueAt(*client->received[0], "/data/old"), "settings");
    EXPECT_EQ(valueAt(*client->received[1], "/data/system/parameter/id"), "old");
    EXPECT_EQ(codes(client->received[2]), Codes{ErrorCode::NotSupported});

    client->take();
    std::filesystem::remove(root / "etc/compat/reveded.conf");
    client->ask("<data><system><get_configuration/></system></data>", R"(flags="2" version="39999")");
    EXPECT_EQ(codes(client->take()), Codes{ErrorCode::NoConfiguration});
}

class Configuration : public DirectorFixture {
protected:
    static std::string listenerAt(const std::string& socket)
    {
        return "<listener><protocol>NamedPipe</protocol><address>\\\\.\\pipe\\" + socket + "</address></listener>";
    }

    Codes replace(const std::string& data)
    {
        client->ask(data);
        return codes(client->take());
    }

    std::string running() { return toXml(*client->command("<get_configuration/>")); }
    auto listener(const char* kind) const { return director->m_listeners.at(kind).listener; }

    std::vector<std::string> filesInEtc() const
    {
        std::vector<std::string> names;
        for (const auto& entry : OpenDir(root / "etc", false))
            names.push_back(entry.name);
        return names;
    }
};

TEST_F(Configuration, ANewOneKeepsNothingOfItsRequestAndLoadsAgainToTheSame)
{
    start();
    const auto other = add("other");
    const std::string awkward =
        R"(<odd><blank> </blank><lines>a&#13;&#10;b</lines><raw encoding="base64">AAH/</raw></odd>)";

    client->ask("<target>director</target><security_token>user:ann right:7</security_token><session>s</session>"
                "<src><index>1</index></src><dst><host>local</host></dst><reply_route/>" +
                    configuration({}, LOCAL_LISTENER, awkward) + "<data><second/></data>",
                R"(flags="2" timeout="5" progress="1" log="1")");

    EXPECT_EQ(codes(client->take()), Codes{0});
    EXPECT_EQ(other->reconfigurations, 1);
    const QKLMessage& held = *director->getConfigurationMessage();
    auto expected = makePacket();
    ASSERT_EQ(expected->loadFile(getConfigurationFile()), 0);
    const auto saved = toXml(*expected);
    EXPECT_EQ(toXml(held), formatText(R"(<packet id="%s" version="40500" flags="0" priority="-3000">)", held.id()) +
                               "<origin>director</origin>" + saved.substr(saved.find("<data>")));
    EXPECT_EQ(valueAt(held, "/data/odd/lines"), "a\r\nb");

    struct stat file {};
    ASSERT_EQ(stat(getConfigurationFile().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_THAT(filesInEtc(), ElementsAre("reveded.conf"));
}

TEST_F(Configuration, OneThatChangesTheEIDOrCannotBeSavedChangesNothing)
{
    start(configuration(element("master", eid('a'))));
    const auto link = addLink(eid('a'));
    const auto before = running();
    const auto listening = listener("NamedPipe");
    const auto proposed =
        configuration("<rights><user><name>eve</name><full_access/></user></rights>", listenerAt("new"));

    EXPECT_EQ(replace(element("data", element("system", element("configuration", element("eid", eid('2')))))),
              Codes{ErrorCode::InvalidPacket});
    EXPECT_EQ(replace("<data><system><configuration/></system></data>"), Codes{ErrorCode::InvalidPacket});

    // Not even root can move a file over a folder.
    std::filesystem::remove(getConfigurationFile());
    root.write("etc/reveded.conf/obstacle", "");
    client->ask(proposed);
    EXPECT_THAT(toXml(*client->received.at(0)), HasSubstr("reveded.conf: Is a directory"));
    EXPECT_EQ(codes(client->take()), Codes{ErrorCode::WriteFile});

    EXPECT_EQ(running(), before);
    EXPECT_EQ(listener("NamedPipe"), listening);
    EXPECT_EQ(link->terminations + link->reconfigurations, 0);
    EXPECT_EQ(codes(client->command("<ping/>", "<security_token>user:eve</security_token>")),
              Codes{ErrorCode::Unauthorized});
    EXPECT_THAT(filesInEtc(), ElementsAre("reveded.conf"));
}

TEST_F(Configuration, OneThatADerivedDirectorRejectsIsTakenBack)
{
    start();
    const auto before = running();
    const auto saved = savedConfiguration();

    EXPECT_EQ(replace(configuration({}, listenerAt("new"), "<unacceptable/>")), Codes{ErrorCode::InvalidPacket});

    EXPECT_EQ(running(), before);
    EXPECT_EQ(savedConfiguration(), saved);
    EXPECT_EQ(director->listeningOn("NamedPipe").value().address, QKLNamedPipePrototype::AGENT_ADDRESS);
}

TEST_F(Configuration, LinksToAgentsThatLeftTheGroupAreClosed)
{
    start();
    const auto master = addLink(eid('a'));
    const auto slave = addLink(eid('b'));
    const auto former = addLink(eid('c'));

    replace(configuration(element("master", eid('a')) + element("slaves", element("eid", eid('b')))));

    EXPECT_EQ(master->terminations + slave->terminations + client->terminations, 0);
    EXPECT_EQ(former->terminations, 1);
}

TEST_F(Configuration, OnlyListenersThatChangedAreReopened)
{
    const auto network = [](const std::string& proxy) {
        return "<listener><protocol>SSL</protocol><address>127.0.0.1</address>" + proxy + "</listener>";
    };
    ASSERT_EQ(generateCertificate("test", root / "etc/agent.pem", root / "etc/agent.key"), 0);
    start(configuration({}, listenerAt("one") + network("")));
    const auto local = listener("NamedPipe");
    const auto direct = listener("SSL");

    const std::string proxy = "<proxy><protocol>SSL</protocol><address>proxy.test</address></proxy>";
    EXPECT_EQ(replace(configuration({}, listenerAt("one") + network(proxy))), Codes{0});
    EXPECT_EQ(listener("NamedPipe"), local);
    EXPECT_NE(listener("SSL"), direct);
    EXPECT_EQ(dynamic_cast<QKLMultiplexedListenerPrototype&>(*listener("SSL")).getProxyAddress().address, "proxy.test");

    const std::string unusable = network("<proxy><protocol>SSL</protocol></proxy>") +
                                 "<listener><protocol>Pigeon</protocol></listener><listener/>";
    EXPECT_EQ(replace(configuration({}, listenerAt("two") + unusable)), Codes{0});
    EXPECT_THAT(director->m_listeners, ElementsAre(testing::Key("NamedPipe")));
    EXPECT_TRUE(fentryExists(root / "run/two"));

    EXPECT_EQ(replace(configuration(
                  {}, "<listener><protocol>NamedPipe</protocol><address>/no/such/folder</address></listener>")),
              Codes{0});
    EXPECT_THAT(director->m_listeners, IsEmpty());
}

TEST_F(Configuration, TimingAndThePrimaryAddressFollowTheDirectorsSection)
{
    const auto withSettings = [](const std::string& settings) {
        return element(
            "data", element("system", element("configuration", element("eid", OWN))) +
                        element("director", element("configuration", element("listeners", LOCAL_LISTENER) + settings)));
    };
    const auto timed = [&] {
        std::vector<bool> found;
        const auto reply = client->command("<get_state/>");
        for (const auto state : reply->root().child("/data/system")->children("state"))
            found.push_back(state.contains("timings"));
        return found;
    };
    const std::string unknownAddress = "specified primary_address=192.0.2.7 is not found on hardware node interfaces";
    const LogCapture log;
    start();
    add("other");
    EXPECT_THAT(timed(), ElementsAre(false, false));

    EXPECT_EQ(replace(withSettings("<operation_timing/><primary_address>192.0.2.7</primary_address>")), Codes{0});
    EXPECT_THAT(timed(), ElementsAre(true, true));
    EXPECT_TRUE(log.contains("Reconfigure director 'director', performance counting ON"));
    EXPECT_TRUE(log.contains(unknownAddress));
    EXPECT_NE(getConfigAgentAccessAddress(), "192.0.2.7");

    EXPECT_EQ(replace(withSettings("<primary_address>127.0.0.1</primary_address>")), Codes{0});
    EXPECT_THAT(timed(), ElementsAre(false, false));
    EXPECT_EQ(getConfigAgentAccessAddress(), "127.0.0.1");

    EXPECT_EQ(replace(withSettings("")), Codes{0});
    const std::string text = log.text();
    EXPECT_EQ(text.find("primary_address="), text.rfind("primary_address=")) << "the default address is no error";
}

TEST_F(Configuration, WithoutListenerEntriesEveryKindListensWhereItLikes)
{
    getPipeFactory().unregisterClass("SSL");  // its default port is not this test's to take
    start(configuration({}, ""));
    EXPECT_EQ(director->listeningOn("NamedPipe").value().address, QKLNamedPipePrototype::AGENT_ADDRESS);
}

}  // namespace
}  // namespace QKL::Test
