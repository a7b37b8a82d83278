#pragma once

#include "QKLCommon/QKLFiles.h"
#include "QKLConnection/QKLNamedPipe.h"
#include "QKLConnection/QKLPipeFactory.h"
#include "QKLConnection/QKLSSLPipe.h"
#include "QKLMessage/QKLPackets.h"
#include "support/LogCapture.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

#include <sys/socket.h>

#include <filesystem>

namespace QKL::Test {

using Pipe = Ref<QKLEventLoopPipePrototype>;
using Texts = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::size_t MIB = 1 << 20;

inline QKLMessage* packet(const std::string& id, std::string_view payload = {})
{
    QKLMessageHolder message = makePacket();
    message->setID(id);
    message->body().append("payload", payload);
    return message.release();
}

inline std::string bytesOf(QKLMessage* message, WireForm form = WireForm::Binary)
{
    std::string bytes;
    QKLMessageHolder(message)->serialize(bytes, form);
    return bytes;
}

/// The id of the next message, waiting for it, or "(none)".
inline std::string readID(QKLBufferedPipePrototype& pipe)
{
    QKLMessage* message = nullptr;
    return pipe.readMessage(message) == 0 ? std::string(QKLMessageHolder(message)->id()) : "(none)";
}

inline std::size_t openDescriptors()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
}

/// True when a pass finds nothing to do for all of its patience.
inline bool sleeps(TestLoop& loop)
{
    loop.settle();
    const auto start = std::chrono::steady_clock::now();
    loop->runPass(30ms);
    return std::chrono::steady_clock::now() - start >= 25ms;
}

/// Notes all that a pipe tells it.
struct Recorder : QKLTaskHandlerPrototype {
    void handle(QKLMessage* message) override
    {
        last.reset(message);
        ids.emplace_back(message->id());
        onMessage(*message);
    }
    void closed(int code) override { closes.push_back(code); }
    void writeFinished() override { ++writes; }
    bool readFinished(const char* data, std::size_t length, std::size_t& used) override
    {
        used = length < rawWanted ? 0 : rawWanted;
        raw.append(data, used);
        return used != 0;
    }

    QKLDelegate<void, const QKLMessage&> onMessage;
    std::size_t rawWanted = 0;

    Texts ids;
    QKLMessageHolder last;
    std::vector<int> closes;
    int writes = 0;
    std::string raw;
};

/// A pipe with a recorder as its default handler.
struct End {
    explicit End(Pipe made = makeRef<QKLNamedPipePrototype>()) : pipe(std::move(made))
    {
        pipe->setDefaultHandler(heard);
        pipe->setPatience(30s);
    }
    explicit End(const QKLHandlePtr& handle) : End() { pipe->attach(handle, handle); }

    QKLEventLoopPipePrototype* operator->() const { return pipe.get(); }
    void start(const Ref<QKLEventLoopPrototype>& loop) const
    {
        EXPECT_EQ(pipe->initialize(loop), 0);
        EXPECT_EQ(pipe->accept(), 0) << getErrorMessage();
    }
    bool hasClosed() const { return !heard->closes.empty(); }

    Pipe pipe;
    Ref<Recorder> heard = makeRef<Recorder>();
};

/// A pipe on the loop, and the bare socket at its other end.
struct RawPeer {
    explicit RawPeer(TestLoop& loop, bool accepted = false, Pipe pipe = makeRef<QKLNamedPipePrototype>())
        : loop(loop), end(std::move(pipe))
    {
        QKLHandlePtr near;
        EXPECT_EQ(QKLIOPipePrototype::createPipes(near, socket), 0);
        if (accepted)
            end->markAccepted();
        end->attach(near, near);
        end.start(loop);
    }

    /// Sends what fits at once, and says how much that was.
    std::size_t offer(std::string_view bytes) const
    {
        return std::max<ssize_t>(0,
                                 ::send(socket->getHandle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    /// Sends all, running the loop only when the socket is full, unless the pipe closes first.
    void send(std::string_view bytes) const
    {
        EXPECT_TRUE(loop.runUntil([&] {
            bytes.remove_prefix(offer(bytes));
            return bytes.empty() || end.hasClosed();
        }));
    }
    std::string arrived() const
    {
        std::string bytes;
        char chunk[16 << 10];
        for (ssize_t size = 0; (size = recv(socket->getHandle(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            bytes.append(chunk, size);
        return bytes;
    }
    /// Runs the loop until at least that much has come.
    std::string receive(std::size_t size) const
    {
        std::string bytes;
        EXPECT_TRUE(loop.runUntil([&] { return (bytes += arrived()).size() >= size; }));
        return bytes;
    }
    bool seesEnd() const
    {
        char byte = 0;
        return recv(socket->getHandle(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    TestLoop& loop;
    End end;
    QKLHandlePtr socket;
};

/// A root with a certificate that it trusts, and a listener that starts every pipe it accepts.
struct Server {
    explicit Server(const std::string& kind, const std::string& address = {})
        : listener(getPipeFactory().find(kind)->makeListener())
    {
        EXPECT_EQ(generateCertificate("agent", root / "etc/agent.pem", root / "etc/agent.key"), 0);
        root.write("etc/trusted.pem", readFile(root / "etc/agent.pem").value());
        listener->advice([this](const Pipe& pipe) {
            clients.emplace_back(pipe).start(loop);
            return 0;
        });
        const QKLConnectivityInfo endpoint(kind, address);
        EXPECT_EQ(listener->listen(&endpoint, loop), 0) << getErrorMessage();
    }

    /// A pipe on the same loop that has begun to connect.
    End connect(const QKLConnectivityInfo* peer = nullptr)
    {
        End end(getPipeFactory().create(listener->endpoint().protocol));
        end->initialize(loop);
        end->bind(listener->endpoint());
        EXPECT_EQ(end->connect(peer), 0) << getErrorMessage();
        return end;
    }
    bool hears(std::size_t client, const std::string& id)
    {
        return loop.runUntil([&] {
            return clients.size() > client && !clients[client].heard->ids.empty() &&
                   clients[client].heard->ids.back() == id;
        });
    }

    TestRoot root;
    TestLoop loop;
    Ref<QKLGenericListenerPrototype> listener;
    std::vector<End> clients;
};

}  // namespace QKL::Test
