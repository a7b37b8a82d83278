#pragma once

#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLMessage/QKLPackets.h"
#include "support/LogCapture.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

namespace QKL::Test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Codes = std::vector<int>;

/// The EID that is the digit, repeated.
inline std::string eid(char digit)
{
    std::string text(36, digit);
    for (const int dash : {8, 13, 18, 23})
        text[dash] = '-';
    return text;
}

inline const std::string OWN = eid('1');

inline std::string element(const std::string& name, const std::string& content)
{
    return "<" + name + ">" + content + "</" + name + ">";
}

/// An accesser that keeps what it is sent.
class Probe : public QKLAccesserPrototype {
public:
    Probe(const Ref<QKLOperatorPrototype>& owner, std::string id) : QKLAccesserPrototype(owner), m_id(std::move(id)) {}

    bool send(QKLMessage* message, int) override
    {
        QKLMessageHolder held(message);
        if (!refuses)
            received.push_back(std::move(held));
        return !refuses;
    }
    bool init() override { return true; }
    int reconfigure() override
    {
        ++reconfigurations;
        return 0;
    }
    int cancel(const std::string& id, const std::string& source, QKLMessage*, bool anySource) override
    {
        return id == running && (anySource || source == "client") ? 0 : -1;
    }
    int terminate(QKLMessage*, const Transport&) override
    {
        ++terminations;
        if (!endsLater)
            end();
        return 0;
    }
    bool handleDisconnected(const QKLMessage& notice) override
    {
        notices.push_back(copyOf(notice));
        return true;
    }
    const std::string& getID() const override { return m_id; }
    bool sendDisconnects() override { return true; }
    bool isRemote() const override { return remote; }
    void disconnect(const Transport&) override {}

    void end() { getOperator()->disconnect(this); }
    std::vector<QKLMessageHolder> take() { return std::exchange(received, {}); }

    /// Hands the director a request from here.
    void ask(const std::string& content, const std::string& header = R"(flags="2" version="40500")")
    {
        const auto packet = "<packet id=\"7\" " + header + ">" + element("origin", m_id) + content + "</packet>";
        getOperator()->handleIncoming(fromXml(packet).release(), this);
    }
    void tell(const std::string& content) { ask(content, ""); }

    /// The one reply to a system command.
    QKLMessageHolder command(const std::string& command, const std::string& routing = {})
    {
        ask(routing + element("data", element("system", command)));
        auto replies = take();
        if (replies.size() != 1)
            throw std::runtime_error(std::to_string(replies.size()) + " replies to " + command);
        return std::move(replies[0]);
    }

    std::vector<QKLMessageHolder> received;
    std::vector<QKLMessageHolder> notices;
    std::string running;  ///< the id of a request from "client" that can be cancelled here
    bool refuses = false;
    bool remote = false;
    bool endsLater = false;
    int terminations = 0;
    int reconfigurations = 0;

protected:
    Transport getFreeTransport() override { return nullptr; }

private:
    std::string m_id;
};

/// In document order: each error's code, and 0 for each ok.
inline void collectCodes(const QKLMessageIterator& at, Codes& found)
{
    for (const auto child : at.children()) {
        if (child.tag() == Tag::Error || child.tag() == Tag::Ok)
            found.push_back(child.intValue(Tag::Code).value_or(0));
        else
            collectCodes(child, found);
    }
}

inline Codes codes(const QKLMessageHolder& message)
{
    Codes found;
    collectCodes(message->root(), found);
    return found;
}

inline Codes codes(const std::vector<QKLMessageHolder>& messages)
{
    Codes found;
    for (const auto& message : messages)
        collectCodes(message->root(), found);
    return found;
}

class OpenDirector : public QKLDirectorPrototype {
public:
    using QKLDirectorPrototype::ConnectionsTokenMap;
    using QKLDirectorPrototype::m_clientSubscriptions;
    using QKLDirectorPrototype::m_internalSubscriptions;
    using QKLDirectorPrototype::m_listeners;
    using QKLDirectorPrototype::m_pluginLoader;
    using QKLDirectorPrototype::newClient;
    using QKLDirectorPrototype::newSshClient;
    using QKLDirectorPrototype::QKLAccessersMap;

    OpenDirector(const Ref<QKLEventLoopPrototype>& loop, bool& destroyed)
        : QKLDirectorPrototype("director", loop), m_destroyed(destroyed)
    {
    }
    ~OpenDirector() override { m_destroyed = true; }

    int reconfigure() override
    {
        QKLDirectorPrototype::reconfigure();
        return m_configuration->root().contains("/data/unacceptable") ? -1 : 0;
    }

private:
    bool& m_destroyed;
};

/// A director in a root of its own. Every test ends with its shut-down, which must free it.
class DirectorFixture : public testing::Test {
protected:
    static constexpr const char* LOCAL_LISTENER = "<listener><protocol>NamedPipe</protocol></listener>";

    /// The `data` of a configuration.
    static std::string configuration(const std::string& agent = {}, const std::string& listeners = LOCAL_LISTENER,
                                     const std::string& sections = {})
    {
        return element("data", element("system", element("configuration", element("eid", OWN) + agent)) +
                                   element("director", element("configuration", element("listeners", listeners))) +
                                   sections);
    }

    DirectorFixture() { QKLOpFactory::getOperatorsList().clear(); }

    void start(const std::string& data = configuration())
    {
        root.write("etc/reveded.conf", data);
        ASSERT_EQ(director->loadAll(nullptr), 0);
        client = add("client");
    }

    Ref<Probe> add(const std::string& id)
    {
        auto probe = makeRef<Probe>(director, id);
        director->QKLAccessersMap[id] = probe;
        return probe;
    }

    Ref<Probe> addLink(const std::string& id)
    {
        auto link = add(id);
        link->remote = true;
        return link;
    }

    /// What a host does on a signal.
    void requestStop() const
    {
        auto restart = makePacket();
        addSystemCommand(*restart, "restart");
        director->handleIncoming(restart.release(), nullptr);
    }

    void stop()
    {
        requestStop();
        runToTheEnd();
    }

    void runToTheEnd()
    {
        loop->loop();
        stopped = true;
    }

    std::string savedConfiguration() const { return readFile(getConfigurationFile()).value_or(""); }

    void TearDown() override
    {
        if (!stopped)
            stop();
        client = nullptr;
        director = nullptr;
        EXPECT_TRUE(destroyed);
        for (const auto& [kind, description] : m_pipeKinds)
            getPipeFactory().registerClass(kind, description);
    }

    TestRoot root;
    TestLoop loop;
    bool destroyed = false;
    bool stopped = false;
    Ref<OpenDirector> director = makeRef<OpenDirector>(loop, destroyed);
    Ref<Probe> client;

private:
    const QKLPipeFactory::Kinds m_pipeKinds{getPipeFactory().begin(), getPipeFactory().end()};
};

}  // namespace QKL::Test
