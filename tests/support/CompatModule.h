// A small compatibility module on its real socket, which the test works by hand; link `qkl_harness`.
//
//     Agent agent(Agent::Stopped);
//     CompatModule module(agent.root());
//     agent.start();
//     auto client = agent.connect();
//     module.attach(client);  // from here on the agent knows its client id
#pragma once

#include "QKLCommon/QKLFiles.h"
#include "support/Client.h"
#include "support/PeerSocket.h"
#include "support/TestRoot.h"

namespace QKL::Test {

/// Whatever it waits for in vain, it throws.
class CompatModule {
public:
    static constexpr const char* OPERATOR = "legacy";
    static constexpr const char* SUBSCRIPTION = "legacy_subscription";
    static constexpr const char* CLIENT_ID = "client7";

    /// Listens in the root of an agent that has yet to start, and enters its two names in the vocabulary there.
    explicit CompatModule(const TemporaryFolder& root) : m_socket(root / "run/qkacon.sock", "compatibility module")
    {
        const std::string file = root / "etc/reveded.voc.windows";
        const auto vocabulary = makePacket();
        vocabulary->loadFile(file);
        addCategory(*vocabulary, "compat_operators", OPERATOR);
        addCategory(*vocabulary, "compat_operators_subscribe", SUBSCRIPTION);
        vocabulary->saveFile(file);
    }

    /// Takes the agent's connection, which the first request or subscription for the module makes.
    void accept() { m_socket.accept(); }

    /// Tells the agent its client id, and returns the subscription with which it answers.
    QKLMessageHolder greet()
    {
        send(fromXml(std::string("<packet version='30003'><target>") + CLIENT_ID + "</target><data/></packet>"));
        return receive();
    }

    /// Makes the agent connect, by subscribing `client` to the module's events, and greets it.
    void attach(Client& client)
    {
        client.call({}, std::string("<subscribe><name>") + SUBSCRIPTION + "</name></subscribe>");
        accept();
        greet();
    }

    /// The next packet of the agent, which must be in the text form.
    QKLMessageHolder receive()
    {
        std::string packet;
        for (char byte = 0; m_socket.require(m_socket.pipe().read(&byte, 1) == 1, "gets nothing"), byte != '\0';)
            packet += byte;
        m_socket.require(packet.starts_with('<'), "cannot read binary packets");
        return fromXml(packet);
    }

    void send(QKLMessageHolder message) { m_socket.send(std::move(message)); }

    /// Answers with `output`, which is the XML inside `data`.
    void answer(const QKLMessage& request, const std::string& output, int flags = 0)
    {
        auto reply = makeReply(request, OPERATOR);
        reply->setType(flags);
        reply->root().append(Tag::Session, request.root().value(Tag::Session).value_or(""));
        reply->body().appendChildren(fromXml("<packet>" + output + "</packet>")->root());
        send(std::move(reply));
    }

    /// Ends the connection, and goes on listening.
    void hangUp() { m_socket.hangUp(); }

    /// Fills the backlog with connections of its own, as a module that hangs leaves it: from here on the agent can
    /// connect no more.
    void stopAccepting() { m_socket.fillBacklog(); }

private:
    static void addCategory(QKLMessage& vocabulary, const char* id, const char* parameter)
    {
        auto category = vocabulary.body().append(Tag::Category);
        category.append(Tag::ID, id);
        category.append(Tag::Parameter).append(Tag::ID, parameter);
    }

    PeerSocket m_socket;
};

}  // namespace QKL::Test
