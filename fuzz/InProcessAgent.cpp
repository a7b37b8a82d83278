/*
 * Runs a complete agent inside the fuzzing process, with a password check and a network pipe of
 * its own. The first `start` writes the files of a temporary root and notes the operators; each
 * `start` then refills the process-wide registries, builds an agent and loads a fixed
 * configuration into it. `admit` gives the agent one end of a new pipe pair and the caller the
 * other, and `runPass` lets the event loop work on what was written there. `stop` empties the
 * operator list again, so it has to finish before the next `start`.
 */
#include "InProcessAgent.h"

#include "QKLCommon/QKLAssert.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLControl/accessers/QKLAccesserCompat.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "sample/SampleOperator.h"
#include "sessionm/PasswordChecker.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

namespace QKL {

// In place of the session manager's own checker, which takes threads and a tenth of a second.
PasswordChecker::~PasswordChecker() = default;

void PasswordChecker::add(Check check)
{
    // The answer is given before this returns, so a login needs no other thread and comes out the
    // same on each run.
    check.done(check.user == Fuzz::USER && check.password == Fuzz::PASSWORD);
}

// No check is ever pending, because `add` has already answered it.
void PasswordChecker::withdraw(const std::string&) {}

namespace Fuzz {
namespace {

// The agent is its own master and has one slave. The user's name has to equal USER, since the
// rights are listed under it.
constexpr const char* CONFIGURATION = R"(<packet version="40500"><data><system><configuration>
  <eid>11111111-1111-1111-1111-111111111111</eid>
  <master>11111111-1111-1111-1111-111111111111</master>
  <slaves><eid>22222222-2222-2222-2222-222222222222</eid></slaves>
  <routes>
    <route><eid>11111111-1111-1111-1111-111111111111</eid><address>local</address></route>
    <route><eid>22222222-2222-2222-2222-222222222222</eid><address>127.0.0.1</address><protocol>SSL</protocol></route>
  </routes>
  <rights><user><name>ann</name>
    <right>3</right><right>4</right><right>5</right><right>6</right><right>8</right><right>101</right>
  </user></rights>
</configuration></system></data></packet>)";

constexpr const char* ENVIRONMENTS = R"(<data><env>
  <eid>33333333-3333-3333-3333-333333333333</eid>
  <parent>11111111-1111-1111-1111-111111111111</parent>
  <running>1</running>
</env></data>)";

constexpr const char* VOCABULARY = R"(<data>
  <parameter><id>product</id><value>QKLControl</value></parameter>
  <category><id>subscriptions</id>
    <parameter><id>secret</id><path>eid</path><operation>23</operation></parameter>
  </category>
</data>)";

// Connections.cpp searches packets for this secret to tell when the sender may have acted as the
// slave, so a change here needs one there too.
constexpr const char* SLAVES =
    "<data><slave><eid>22222222-2222-2222-2222-222222222222</eid><secret>shared</secret></slave></data>";

/// More than any shut-down takes.
constexpr int STOP_PASSES = 100;

/// Counts as TLS, but carries plain bytes and cannot dial.
class NetworkPipe : public QKLEventLoopPipePrototype {
public:
    // The agent sees only this name, which is also the one that `prepare` registers the class
    // under.
    std::string getPipeType() const override { return QKLSSLPipePrototype::getClassName(); }
};

/// Without the command whose whole job is to use much memory.
class ThriftySample : public SampleOperator {
public:
    ThriftySample() { m_commands.erase("bulk"); }
};

/// What lasts from one input to the next.
struct Installation {
    Installation()
    {
        root.write("etc/environments.xml", ENVIRONMENTS);
        root.write("etc/reveded.voc.windows", VOCABULARY);
        root.write("etc/slaves.xml", SLAVES);
        // The list is copied because it is emptied at each stop. `sample` is a member, so its
        // factory was made before this body runs and is among those copied.
        std::ranges::copy_if(QKLOpFactory::getOperatorsList(), std::back_inserter(operators),
                             [](const auto* factory) { return factory->getID() != "system"; });
        // The agent runs on the calling thread, where a `sleep` would hold up the whole input.
        // After this call each one returns at once, for the rest of the process.
        SampleOperator::wakeSleepers();
        Logger::setDefaultLevel(static_cast<int>(LogLevel::Info));
        if (!std::getenv("QKL_FUZZ_LOG"))
            Logger::redirect([](LogLevel, std::string_view) {});
    }

    /// Fills the registries, which a director empties when it stops.
    void prepare() const
    {
        QKLOpFactory::getOperatorsList() = operators;
        getPipeFactory().unregisterClass(QKLNamedPipePrototype::getClassName());
        // Connections that the agent itself opens over TLS, such as one to its slave, get the
        // plain pipe as well.
        getPipeFactory().registerClass(QKLSSLPipePrototype::getClassName(),
                                       {[] { return makeRef<NetworkPipe>(); }, {}, 0, {}});
        QKLAccesserCompatPrototype::m_QKAclientID.set("client1");  // without it no file is transferred
    }

    const Test::TestRoot root;
    const Ref<QKLOpFactory> sample = makeRef<QKLOperatorFactory<ThriftySample>>("sample");
    // These pointers own nothing: `sample` keeps its factory alive, and the others have to outlive
    // this object.
    std::vector<QKLOpFactory*> operators;
};

}  // namespace

InProcessAgent::InProcessAgent() : QKLGenDirectorPrototype("director", makeRef<QKLEventLoopPrototype>()) {}

Ref<InProcessAgent> InProcessAgent::start()
{
    // Made on the first call and kept until the process ends, so the files are written once and
    // not for each input.
    static const Installation installation;
    installation.prepare();

    const Ref<InProcessAgent> agent(new InProcessAgent);
    agent->addOperators(nullptr, nullptr);
    for (const auto& entry : agent->QKLAccessersMap)
        entry.second->setUseFakedTransport(true);
    QKL_ASSERT(agent->loadAll(Test::fromXml(CONFIGURATION).release()) == 0);
    // Set only after loading, so that a save during start-up neither writes the file nor counts as
    // a reconfiguration.
    agent->m_started = true;
    return agent;
}

void InProcessAgent::stop()
{
    handleIncoming(Test::fromXml("<packet><data><system><restart/></system></data></packet>").release(), nullptr);
    // An empty operator list is the sign that the director has stopped. At most STOP_PASSES passes
    // are run; if the list still has entries after them, the assertion reports a shut-down that
    // hangs.
    for (int pass = 0; !QKLOpFactory::getOperatorsList().empty(); ++pass) {
        QKL_ASSERT(pass < STOP_PASSES);
        runPass();
    }
    getEventLoop()->clear();
}

QKLHandlePtr InProcessAgent::admit(Door door)
{
    QKLHandlePtr near, far;
    QKL_ASSERT(QKLIOPipePrototype::createPipes(near, far) == 0);
    Ref<QKLEventLoopPipePrototype> pipe = makeRef<NetworkPipe>();
    if (door == Door::Local)
        pipe = makeRef<QKLNamedPipePrototype>();
    pipe->markAccepted();
    // One handle serves for both reading and writing, as both ends of the pair work in both
    // directions.
    pipe->attach(near, near);
    return newClient(pipe) == 0 ? far : nullptr;
}

void InProcessAgent::runPass()
{
    getEventLoop()->runPass({});
}

/// Whatever was accepted, the next start must be able to read it.
int InProcessAgent::saveConfig2File()
{
    if (!m_started)
        return 0;  // every input would wait for the disk
    m_reconfigured = true;
    QKLMessageHolder saved;
    QKL_ASSERT(QKLGenDirectorPrototype::saveConfig2File() == 0 && readConfigFile(getConfigurationFile(), saved) == 0);
    return 0;
}

}  // namespace Fuzz
}  // namespace QKL
