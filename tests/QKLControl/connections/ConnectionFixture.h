// A connection between a socket that the test writes and an owner that the test plays.
#pragma once

#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLControl/connections/QKLNamedPipeInOperatorConnection.h"
#include "QKLControl/connections/QKLOperatorConnectionFactory.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>

namespace QKL::Test {

inline const std::string OWN_EID = "00000000-0000-4000-8000-000000000001";

/// A packet of the current version.
inline std::string packet(const std::string& id, const std::string& elements, const std::string& attributes = {})
{
    // Nothing is escaped, so elements must be ready XML and attributes complete, such as
    // "flags='32'". The zero byte that ends a packet on the wire is added by write(), not here.
    return "<packet id='" + id + "' version='40500' " + attributes + ">" + elements + "</packet>";
}

inline std::string element(const std::string& name, const std::string& content)
{
    return "<" + name + ">" + content + "</" + name + ">";
}

inline std::string systemData(const std::string& command)
{
    return element("data", element("system", command));
}

inline const std::string ECHO_REQUEST = "<target>sample</target><data><sample><echo/></sample></data>";
inline const std::string LOGIN = systemData("<login><name>ann</name><password>secret</password></login>");

// Throws instead of returning an empty holder, so a test stops with a message that names the
// silent side and does not go on to use a null message.
inline QKLMessageHolder takeFirst(std::deque<QKLMessageHolder>& messages, const char* whose)
{
    if (messages.empty())
        throw std::runtime_error(std::string("nothing reached the ") + whose);
    // Moved out first, because pop_front() destroys the element.
    auto first = std::move(messages.front());
    messages.pop_front();
    return first;
}

/// Stands where the director does, and keeps what it is given.
class Owner : public QKLOperatorPrototype {
public:
    void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>&) override
    {
        // The raw pointer is owned from here on by the holder in the queue.
        received.emplace_back(message);
    }
    void disconnect(const Ref<QKLAccesserPrototype>&) override { disconnected = true; }
    // Keeps only a copy of the ID and the event, and takes no ownership of the message.
    void notify(QKLMessage* message, RequestEvent event, const std::string&) override
    {
        events.emplace_back(message->id(), event);
    }

    std::deque<QKLMessageHolder> received;
    std::vector<std::pair<std::string, RequestEvent>> events;
    // hangUp() waits for this flag before a new connection replaces the old one.
    bool disconnected = false;
};

/// A socket that says it comes from the network.
class NetworkPipe : public QKLEventLoopPipePrototype {
public:
    std::string getPipeType() const override { return "SSL"; }
    // The pipe really runs over the local pair from createPipes(); the fixed peer data only makes
    // it look remote.
    int getPeerInfo(QKLConnectivityInfo& peer) const override
    {
        peer = {"SSL", "192.0.2.7", 50000};
        return 0;
    }
};

// Holds both ends of one connection. What the client writes goes through m_unsent and the socket
// to the connection, and ends in owner->received; what the test delivers goes through the accesser
// and the socket to m_unread, and ends in inbox. Everything runs in the test's own thread, and
// only settle() makes it move.
class ConnectionTest : public testing::Test {
protected:
    enum class Kind { Network, Local };

    ConnectionTest() { configure(""); }
    // Runs while the members still exist, so the connection can finish on a loop and an owner that
    // are alive.
    ~ConnectionTest() override { hangUp(); }

    /// Gives the agent these settings beside its EID.
    void configure(const std::string& settings)
    {
        // The holder keeps the parsed message, since connect() later passes a plain pointer to it.
        // An owner that already exists is not told of a new configuration, so tests call
        // configure() before they connect.
        m_configuration = fromXml(packet("", systemData(element("configuration", element("eid", OWN_EID) + settings))));
        QKLConfiguration::setLocalConfig(*m_configuration);
    }

    /// Starts over with a connection of that factory, on that pipe.
    void connect(const Ref<QKLOperatorConnectionFactory>& factory, const Ref<QKLEventLoopPipePrototype>& pipe)
    {
        hangUp();
        QKLHandlePtr agentEnd;
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(QKLIOPipePrototype::createPipes(m_socket, agentEnd), 0);
        // One socket end serves for both reading and writing.
        pipe->attach(agentEnd, agentEnd);
        pipe->markAccepted();
        factory->setPipe(pipe);

        owner = makeRef<Owner>();
        owner->setEventLoop(loop, false);
        owner->setConfiguration(m_configuration.get());
        accesser = makeRef<QKLAccesserOncePrototype>(owner, factory, true);
        accesser->setUseFakedTransport(true);
        // This ID is the target that answer() uses and the origin that client requests show at the
        // owner.
        accesser->setID("client");
        ASSERT_TRUE(accesser->init());
    }

    /// Starts over with a new client, and returns its greeting.
    QKLMessageHolder connect(Kind kind = Kind::Network)
    {
        if (kind == Kind::Local)
            connect(makeRef<QKLOperatorConnectionFactoryT<QKLNamedPipeInOperatorConnectionPrototype>>("client"),
                    makeRef<QKLNamedPipePrototype>());
        else
            connect(makeRef<QKLOperatorConnectionFactoryT<QKLInOperatorConnectionPrototype>>("client"),
                    makeRef<NetworkPipe>());
        // Takes the greeting out of the inbox, so that the next atClient() gets the answer to the
        // test's own packet. The other overload leaves it there.
        return atClient();
    }

    /// Starts over with a network client that is logged in under `token`, and returns its session.
    std::string logIn(const std::string& token)
    {
        connect();
        write(packet("login", LOGIN));
        // The file must exist before grant(), which passes on the session ID alone; the token is
        // found through the file.
        const auto session = makeSession(token);
        grant(*atOwner(), session);
        // Drops the answer to the login, so a test starts with nothing left to read on either
        // side.
        atClient();
        return session;
    }

    void hangUp()
    {
        // Closing the client's end is what makes a live connection disconnect, so it has to come
        // before the wait below. Before the first connect() there is no owner, and the wait ends
        // at once.
        m_socket.reset();
        m_unsent.clear();
        m_unread.clear();
        inbox.clear();
        closed = false;
        EXPECT_TRUE(loop.runUntil([this] { return !owner || owner->disconnected; }));
        loop.settle();
    }

    /// Does what the session manager does for a new session.
    static std::string makeSession(const std::string& token, std::string id = {})
    {
        // A caller passes an ID to give a file to a session that was already asked for; otherwise
        // a new one is made.
        if (id.empty())
            id = QKLSessionID::generate(QKLSessionID::PERMANENT).text();
        std::string home;
        EXPECT_EQ(QKLInstanceFolders::getClient(id).home(true, home), 0);
        EXPECT_EQ(writePrivateFile(home + "/.session", element("data", element("session_token", token))), 0);
        return id;
    }

    void answer(const QKLMessage& request, const std::string& origin, const std::string& data,
                const std::string& attributes = {})
    {
        // The ID of the request is repeated, so that the reply can be matched to what waits for
        // it.
        deliver(packet(std::string(request.id()),
                       element("origin", origin) + "<target>client</target>" + element("data", data), attributes));
    }

    void grant(const QKLMessage& request, const std::string& session)
    {
        answer(request, "sessionm", element("sessionm", element("session_id", session)));
    }

    /// From the director to the connection.
    void deliver(const std::string& xml)
    {
        // send() takes the message over, hence release(). Its result is ignored here; a test that
        // needs it calls the accesser itself.
        accesser->send(fromXml(xml).release());
        settle();
    }

    /// From the client to the connection.
    void write(const std::string& xml) { writeBytes(xml + '\0'); }
    void writeBytes(const std::string& bytes)
    {
        m_unsent += bytes;
        settle();
    }

    /// Moves everything that can move. Nothing here has a thread, so what has not arrived then never will.
    void settle()
    {
        // Each transfer can give the loop new work and each turn of the loop can produce new
        // bytes, so both repeat until nothing moves. When sendSome() succeeds, reading waits for
        // the next round. With clientReads off, replies stay in the socket.
        do
            loop.settle();
        while (sendSome() || (clientReads && receiveSome()));
    }

    void advance(QKLClock::Duration duration)
    {
        QKLClock::advance(duration);
        settle();
    }

    QKLMessageHolder atOwner()
    {
        settle();
        return takeFirst(owner->received, "owner");
    }

    QKLMessageHolder atClient()
    {
        settle();
        return takeFirst(inbox, "client");
    }

    /// The client gets nothing for three seconds, then this error, and loses its connection.
    void expectRefusal(const std::string& id, const std::string& code, const std::string& text)
    {
        // Two checks around the deadline: still silent after two seconds, refused after the third.
        advance(2s);
        EXPECT_TRUE(inbox.empty());
        EXPECT_FALSE(closed);
        advance(1s);
        const auto reply = atClient();
        EXPECT_EQ(reply->id(), id);
        EXPECT_EQ(valueAt(*reply, "/data/system/error/code"), code);
        EXPECT_EQ(valueAt(*reply, "/data/system/error/message"), text);
        EXPECT_TRUE(inbox.empty());
        EXPECT_TRUE(closed);
        EXPECT_TRUE(owner->disconnected);
        EXPECT_TRUE(owner->received.empty());
    }

    /// The request is answered 414 at once, and the connection stays.
    void expectUnauthorized(const std::string& id)
    {
        // No clock is advanced, so a delayed answer would fail here. Requests that reached the
        // owner earlier must have been taken, as its queue has to be empty.
        const auto reply = atClient();
        EXPECT_EQ(reply->id(), id);
        EXPECT_EQ(valueAt(*reply, "/data/error/code"), "414");
        EXPECT_TRUE(owner->received.empty());
        EXPECT_FALSE(closed);
    }

    std::size_t unsentBytes() const { return m_unsent.size(); }

    // Declared first and so destroyed last: the folders outlive the loop, the owner and the
    // accesser.
    TestRoot root;
    TestLoop loop;
    Ref<Owner> owner;
    Ref<QKLAccesserPrototype> accesser;
    std::deque<QKLMessageHolder> inbox;  ///< what the client has read
    WireForm lastForm = WireForm::Text;
    bool clientReads = true;
    // Set only while the client reads, and back to false in hangUp().
    bool closed = false;

private:
    bool sendSome()
    {
        // A full socket leaves the rest in m_unsent for a later round instead of blocking the only
        // thread. MSG_NOSIGNAL turns a write to a closed connection into an error, where a signal
        // would end the test program. With nothing to send the result is 0, which counts as no
        // progress.
        const auto sent = ::send(m_socket->getHandle(), m_unsent.data(), m_unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            m_unsent.erase(0, sent);
        return sent > 0;
    }

    bool receiveSome()
    {
        char chunk[1 << 16];
        const auto count = recv(m_socket->getHandle(), chunk, sizeof chunk, MSG_DONTWAIT);
        // Zero bytes mean that the connection closed its end, and EAGAIN only that there is
        // nothing to read now. Any other error counts as closed too.
        closed = closed || count == 0 || (count < 0 && errno != EAGAIN);
        if (count <= 0)
            return false;
        m_unread.append(chunk, count);
        // One read can bring several messages or part of one. The length is 0 until the first is
        // complete, and the remainder then waits in m_unread for the next read.
        while (const auto length = QKLMessage::isComplete(m_unread.data(), m_unread.size())) {
            lastForm = m_unread.front() == '<' ? WireForm::Text : WireForm::Binary;
            inbox.emplace_back(QKLMsgFactory::createNew(m_unread.data(), length));
            m_unread.erase(0, length);
        }
        return true;
    }

    QKLMessageHolder m_configuration;
    QKLHandlePtr m_socket;
    std::string m_unsent;
    std::string m_unread;
};

}  // namespace QKL::Test
