#include "DirectorFixture.h"

#include <boost/smart_ptr/make_shared.hpp>

namespace QKL::Test {
namespace {

using Lifecycle = DirectorFixture;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ScriptedFactory : public QKLOpFactory {
public:
    enum class Makes { Probe, Nothing, Trouble };

    ScriptedFactory(const char* id, Makes makes) : QKLOpFactory(id, DEFAULT_QUEUE_LIMIT), m_makes(makes) {}

    Ref<QKLOperatorPrototype> newOperator() override { return nullptr; }
    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>& owner) override
    {
        if (m_makes == Makes::Trouble)
            throw std::runtime_error("out of luck");
        return m_makes == Makes::Probe ? makeRef<Probe>(owner, getID()) : nullptr;
    }

private:
    Makes m_makes;
};

TEST_F(Lifecycle, WithoutAnEIDNothingStarts)
{
    const LogCapture log;
    const auto upload = root.write("uploads/file", "");

    EXPECT_EQ(director->loadAll(nullptr), -1);

    EXPECT_TRUE(log.contains("Can't find eid in reveded.conf, broken installation"));
    EXPECT_THAT(director->m_listeners, IsEmpty());
    EXPECT_TRUE(fentryExists(upload));
    EXPECT_FALSE(fentryExists(getConfigurationFile()));
}

TEST_F(Lifecycle, StartingCleansUploadsSavesTheOwnRouteAndSurvivesBrokenFactories)
{
    using Makes = ScriptedFactory::Makes;
    const LogCapture log;
    const Ref<QKLOpFactory> factories[] = {
        makeRef<ScriptedFactory>("empty", Makes::Nothing), makeRef<ScriptedFactory>("thrower", Makes::Trouble),
        makeRef<ScriptedFactory>("twin", Makes::Probe), makeRef<ScriptedFactory>("twin", Makes::Trouble)};
    const auto kept = root.write("uploads/http/page", "");
    const std::string stale[] = {root.write("uploads/file", ""), root.write("clients/old/.session", "")};

    start();

    EXPECT_THAT(director->QKLAccessersMap, ElementsAre(testing::Key("client"), testing::Key("twin")));
    EXPECT_TRUE(log.contains("Can't initialize Operator: empty"));
    EXPECT_EQ(occurrences(log.text(), "Can't initialize Operator: out of luck"), 1u);
    EXPECT_TRUE(fentryExists(kept));
    EXPECT_FALSE(fentryExists(stale[0]) || fentryExists(stale[1]));
    EXPECT_THAT(savedConfiguration(), HasSubstr("<address>local</address>"));
}

TEST_F(Lifecycle, TheSecondPhaseWaitsForTheLastAccesserAndRunsOnce)
{
    const LogCapture log;
    start();
    const auto slow = add("slow");
    slow->endsLater = true;
    const auto saved = savedConfiguration();

    requestStop();
    EXPECT_FALSE(director->listeningOn("NamedPipe"));
    loop.settle();
    requestStop();
    slow->ask(configuration("<log_level>1</log_level>"));
    EXPECT_EQ(director->newClient(makeRef<QKLNamedPipePrototype>()), -1);
    loop.settle();
    EXPECT_EQ(slow->terminations, 1);
    EXPECT_EQ(savedConfiguration(), saved);

    slow->end();
    slow->end();
    EXPECT_FALSE(log.contains("stopAgentPart2"));
    runToTheEnd();
    loop.settle();
    EXPECT_EQ(occurrences(log.text(), "stopAgentPart2"), 1u);
}

TEST_F(Lifecycle, APeerThatIsAnOperatorLearnsItsIDAndGetsTheReplyToRestart)
{
    start();
    QKLHandlePtr near, far;
    ASSERT_EQ(QKLIOPipePrototype::createPipes(near, far), 0);
    const auto accepted = makeRef<QKLNamedPipePrototype>();
    const auto peer = makeRef<QKLNamedPipePrototype>();
    accepted->attach(near, near);
    peer->attach(far, far);
    near = nullptr;
    const auto next = [&] {
        QKLMessage* message = nullptr;
        peer->readMessage(message);
        return QKLMessageHolder(message);
    };

    ASSERT_EQ(director->newSshClient(accepted), 0);
    loop.settle();
    const std::string id(next()->destination());
    EXPECT_THAT(id, testing::MatchesRegex("qkclient[0-9]+-" + OWN));

    auto restart = makeRequest(id, "");
    addSystemCommand(*restart, "restart");
    peer->writeMessage(restart->clone());
    runToTheEnd();

    const auto reply = next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), restart->id());
    EXPECT_FALSE(next());
}

TEST_F(Lifecycle, ClientsAreNumberedInTheOrderInWhichTheyCome)
{
    start();
    std::vector<std::string> ids;
    const auto arrived = [&] {
        for (const auto& [id, accesser] : director->QKLAccessersMap) {
            if (id.starts_with(QKLDirectorPrototype::CLIENT_PREFIX) && std::ranges::count(ids, id) == 0) {
                ids.push_back(id);
                return true;
            }
        }
        return false;
    };
    std::vector<Ref<QKLEventLoopPipePrototype>> pipes;
    const auto connectLocal = [&] {
        const auto endpoint = director->listeningOn("NamedPipe").value();
        pipes.push_back(getPipeFactory().create("NamedPipe"));
        return pipes.back()->connect(&endpoint) == 0 && loop.runUntil(arrived);
    };
    const auto admitOperator = [&] {
        QKLHandlePtr near, far;
        if (QKLIOPipePrototype::createPipes(near, far) != 0)
            return false;
        for (const auto& end : {near, far}) {
            pipes.push_back(makeRef<QKLNamedPipePrototype>());
            pipes.back()->attach(end, end);
        }
        return director->newSshClient(pipes[pipes.size() - 2]) == 0 && arrived();
    };

    ASSERT_TRUE(connectLocal());
    ASSERT_TRUE(admitOperator());
    ASSERT_TRUE(connectLocal());
    const std::string prefix(QKLDirectorPrototype::CLIENT_PREFIX);
    const int first = std::stoi(ids.at(0).substr(prefix.size()));
    EXPECT_THAT(ids,
                ElementsAre(formatText("%s%d-%s", prefix, first, OWN), formatText("%s%d-%s", prefix, first + 1, OWN),
                            formatText("%s%d-%s", prefix, first + 2, OWN)));
}

class Plugins : public DirectorFixture {
protected:
    ~Plugins() override { QKLClock::skipSleeps(false); }

    void install(const std::string& path, const char* library = JOURNAL_PLUGIN) const
    {
        std::filesystem::copy_file(library, root.write("plugins/" + path, ""),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::string journal() const { return readFile(root / "journal").value_or(""); }
    bool isMapped(const std::string& path) const { return occurrences(*readFile("/proc/self/maps"), root / path) > 0; }

    /// The names in the entries of a command's reply.
    std::vector<std::string> names(const std::string& command, Tag entry) const
    {
        const auto reply = client->command(command);
        std::vector<std::string> found;
        for (const auto each : reply->root().child("/data/system")->children(entry))
            found.emplace_back(each.value(Tag::Name).value_or(""));
        return found;
    }
    std::vector<std::string> loaded() const { return names("<get_plugins/>", Tag::Plugin); }

    void call(const std::string& target, const std::string& command) const
    {
        client->ask(element("target", target) + element("data", element(target, element(command, ""))));
    }

    Codes hello(const std::string& target)
    {
        call(target, "hello");
        EXPECT_TRUE(loop.runUntil([&] { return !client->received.empty(); }));
        return codes(client->take());
    }

    using Operation = int (QKLDirectorPrototype::*)(QKLMessageIterator*, QKLMessageIterator*,
                                                    const Ref<QKLAccesserPrototype>&);
    Codes run(Operation operation, const std::string& arguments) const
    {
        const auto request = fromXml(element("packet", arguments));
        const auto reply = makePacket();
        auto in = request->root();
        auto out = reply->root();
        (director.get()->*operation)(&in, &out, client);
        return codes(reply);
    }

    static std::string declaration(const std::string& id, const std::string& parameters)
    {
        return element("parameter", "<name>plugins</name>" + element("id", id) + element("declaration", parameters));
    }
};

TEST_F(Plugins, DeclaredOnesLoadFirstThenThePreferredOneAndFailuresAreRetriedAfterEachSuccess)
{
    const LogCapture log;
    for (const char* path : {"alpha/alpha.dll", "beta/beta.dll", "beta/spare.dll", "odd/upper.DLL", "odd/short.dl",
                             "odd/.dll", "rudado/first.dll", "zed/zed.dll", "loose.dll"})
        install(path);
    root.write("plugins/alpha/alpha.needs", "init beta");
    root.write("plugins/text/text.dll", "not a library");
    root.write("plugins/zed/zed.voc",
               element("data", declaration("declared", "<params type='plugin_paramsType'/>") +
                                   declaration("untagged", "<params/>") +
                                   declaration("exotic", "<params type='plugin_paramsType'><type>x</type></params>")));

    start();

    EXPECT_EQ(journal(), "init zed;init first;fail alpha;init beta;init alpha;");
    EXPECT_THAT(loaded(), ElementsAre("alpha", "beta", "declared", "rudado"));
    EXPECT_EQ(hello("alpha"), Codes{0});
    EXPECT_EQ(occurrences(log.text(), "can't load library"), 2u);
    EXPECT_TRUE(log.contains("can't load library 'text/text.dll' : "));
    EXPECT_TRUE(log.contains("zed.dll, unknown plugin type 'x'"));
}

TEST_F(Plugins, TheOperatorsOfAFailedLibraryThatStaysMappedWaitForItsOwnStart)
{
    install("hopeless/hopeless.dll", PINNED_PLUGIN);
    install("late/late.dll", PINNED_PLUGIN);
    install("sound/sound.dll");
    root.write("plugins/hopeless/hopeless.needs", "a miracle");
    root.write("plugins/late/late.needs", "init sound");
    root.write("plugins/late/late.conf", "<data><late>own</late></data>");

    start();

    EXPECT_EQ(hello("hopeless"), Codes{2});
    EXPECT_EQ(hello("late"), Codes{0});
    EXPECT_EQ(valueAt(*director->getConfigurationMessage(), "/data/late"), "own");
}

TEST_F(Plugins, TheirSectionsJoinTheConfigurationAndOutliveTheShutDown)
{
    install("fresh/fresh.dll");
    install("tuned/tuned.dll");
    root.write("plugins/fresh/fresh.conf", "<data><fresh>shipped</fresh><stranger/></data>");
    root.write("plugins/tuned/tuned.conf", "<data><tuned>shipped</tuned></data>");
    start(configuration({}, LOCAL_LISTENER, "<tuned>by hand</tuned>"));
    EXPECT_EQ(hello("fresh"), Codes{0});

    stop();

    EXPECT_THAT(savedConfiguration(), HasSubstr("<fresh>shipped</fresh>"));
    EXPECT_THAT(savedConfiguration(), HasSubstr("<tuned>by hand</tuned>"));
    EXPECT_THAT(savedConfiguration(), Not(HasSubstr("stranger")));
    EXPECT_EQ(journal(), "init fresh;init tuned;fini fresh;fini tuned;");
    EXPECT_TRUE(loop.runUntil([&] { return !isMapped("plugins"); }));
}

TEST_F(Plugins, ARunningCommandDelaysNoShutDownAndKeepsItsCodeMapped)
{
    install("slow/slow.dll");
    start();
    call("slow", "linger");
    ASSERT_TRUE(loop.runUntil([&] { return journal().ends_with("linger slow;"); }));

    const auto began = QKLClock::now();
    stop();
    EXPECT_LT(QKLClock::now() - began, 10s);
    EXPECT_EQ(occurrences(journal(), "fini"), 1u);
    EXPECT_TRUE(isMapped("plugins/slow"));

    root.write("journal", "enough");
    EXPECT_TRUE(loop.runUntil([&] { return !isMapped("plugins/slow"); }));
}

TEST_F(Plugins, TheHostLoadsAndUnloadsSingleOnes)
{
    QKLClock::skipSleeps(true);
    start();
    install("extra/tool.dll");
    root.write("plugins/extra/tool.conf", "<data><tool/></data>");
    const std::string tool = "<library>extra/tool.dll</library>";

    EXPECT_EQ(run(&QKLDirectorPrototype::loadPlugin, ""), Codes{400});
    EXPECT_EQ(run(&QKLDirectorPrototype::loadPlugin, tool + "<library>none.dll</library>" + tool), (Codes{0, 302, 0}));
    EXPECT_THAT(loaded(), ElementsAre("tool"));
    EXPECT_THAT(savedConfiguration(), HasSubstr("<tool"));

    // Until the loop runs again the library stays mapped, with the factory that it listed the first time.
    EXPECT_EQ(run(&QKLDirectorPrototype::unloadPlugin, tool + tool), (Codes{0, 302}));
    EXPECT_THAT(savedConfiguration(), Not(HasSubstr("<tool")));
    EXPECT_EQ(run(&QKLDirectorPrototype::loadPlugin, tool), Codes{0});
    EXPECT_EQ(hello("tool"), Codes{0});

    EXPECT_EQ(run(&QKLDirectorPrototype::unloadPlugin, tool), Codes{0});
    EXPECT_TRUE(loop.runUntil([&] { return !isMapped("plugins/extra"); }));
    EXPECT_EQ(hello("tool"), Codes{2});
}

TEST_F(Plugins, ALibraryInUseIsWaitedForTwentySecondsUnlessForced)
{
    const LogCapture log;
    install("held/held.dll");
    const auto library = boost::make_shared<QKLLibrary>(root / "plugins/held/held.dll");
    QKLPlugin plugin(library);
    ASSERT_TRUE(plugin.init(nullptr, nullptr));
    QKLClock::skipSleeps(true);
    const auto began = QKLClock::now();

    EXPECT_FALSE(plugin.fini(nullptr, false));
    EXPECT_TRUE(log.contains("held.dll is locked and cannot be correctly unloaded"));
    EXPECT_TRUE(plugin.fini(nullptr, true));
    EXPECT_TRUE(log.contains("held.dll forcibly unloaded"));

    EXPECT_GE(QKLClock::now() - began, 20s);
    EXPECT_LT(QKLClock::now() - began, 30s);
}

TEST_F(Plugins, EachVocabularyIsGivenOnceAndTheAgentsLast)
{
    const std::string library = "<params type='plugin_paramsType'/>";
    install("bare/bare.dll");
    install("pair/pair.dll");
    root.write("plugins/pair/pair.voc", element("data", declaration("one", library) + declaration("two", library)));
    root.write("etc/reveded.voc.windows", "<data><parameter><id>own</id></parameter></data>");
    finiVocCache();
    start();
    const auto vocabularies = [&](const std::string& arguments) {
        return names(element("get_vocabulary", arguments), Tag::Vocabulary);
    };

    EXPECT_THAT(vocabularies(""), ElementsAre("one", "generic"));
    EXPECT_THAT(vocabularies("<name>generic</name><name>two</name><name>bare</name>"), ElementsAre("two", "generic"));
    EXPECT_THAT(vocabularies("<parameter>own</parameter>"), ElementsAre("generic"));
    EXPECT_EQ(valueAt(*client->command("<get_vocabulary><name>generic</name></get_vocabulary>"),
                      "/data/system/vocabulary/parameter/id"),
              "own");
    EXPECT_EQ(codes(client->command("<get_vocabulary><name>nobody</name></get_vocabulary>")), Codes{302});
    EXPECT_EQ(codes(client->command("<get_vocabulary><name/></get_vocabulary>")), Codes{400});
}

}  // namespace
}  // namespace QKL::Test
