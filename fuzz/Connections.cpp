// Feeds packet sequences to the connections of an agent. The wire forms have targets of their own, so an input here
// is a script, of which nearly every mutation still gives packets that can be read. Its lines:
//
//     @s  @u  @l     from here on speaks a stranger on the network, the user logged in there, or a local client
//     PATH=VALUE     adds an element to the packet; in a value, $s $u $l are the clients' ids and $S is a session's
//     :FIELD=VALUE   sets a header field
//     .              sends the packet as text and lets the agent work
//     ,              sends it in the binary form, and does not let the agent work yet
//     *COUNT         sends it that many times
//     !BYTES         sends these bytes
//     -              hangs up; the next packet goes over a new connection
//     ~SECONDS       lets time pass
//
// QKL_FUZZ_LOG=1 in the environment shows the agent's log and its replies.
#include "InProcessAgent.h"
#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLMessage/QKLPackets.h"

#include <sys/socket.h>

#include <charconv>
#include <iostream>

namespace QKL::Fuzz {
namespace {

using Door = InProcessAgent::Door;

/// Enough for a login, or for a request with its sub-request.
constexpr int PASSES_OF_A_STEP = 6;
constexpr int MAX_LINES = 200;
/// More than the queues of a connection and of an operator hold.
constexpr int MAX_REPEATS = 100;
constexpr int MAX_SECONDS = 1'000'000;

int toNumber(std::string_view digits)
{
    int number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

/// Takes what comes before the separator off the text, and the separator too.
std::string_view take(std::string_view& text, char separator)
{
    const std::string_view first = text.substr(0, text.find(separator));
    text.remove_prefix(std::min(text.size(), first.size() + 1));
    return first;
}

std::string written(const QKLMessage& message, WireForm form)
{
    std::string bytes;
    message.serialize(bytes, form);
    return bytes;
}

void setHeader(QKLMessage& packet, std::string_view field, std::string_view value)
{
    constexpr std::pair<std::string_view, int (QKLMessage::*)(int)> numbers[] = {
        {"flags", &QKLMessage::setType},
        {"priority", &QKLMessage::setPriority},
        {"version", &QKLMessage::setVersion},
        {"timeout", &QKLMessage::setTimeout},
        {"limit", &QKLMessage::setTimeoutLimit}};
    for (const auto& [name, set] : numbers) {
        if (field == name)
            (packet.*set)(toNumber(value));
    }
    if (field == "id")
        packet.setID(value);
    else if (field == "progress")
        packet.setReportProgress(true);
    else if (field == "log")
        packet.setLogging(true);
}

struct Peer {
    void write(std::string_view bytes) const
    {
        if (socket)
            send(socket->getHandle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    std::string read() const
    {
        static char bytes[64 << 10];
        const ssize_t count = socket ? recv(socket->getHandle(), bytes, sizeof bytes, MSG_DONTWAIT) : 0;
        return {bytes, static_cast<std::size_t>(std::max<ssize_t>(count, 0))};
    }

    Door door = Door::Network;
    QKLHandlePtr socket = {};
    std::string id = {};
};

class Play {
public:
    Play() = default;
    Play(const Play&) = delete;
    ~Play()
    {
        work();
        checkUnharmed();
        m_agent->stop();
        QKLClock::advance(-m_timePassed);  // or a long run would overflow the clock
    }

    void perform(std::string_view line)
    {
        const std::string_view rest = line.substr(std::min<std::size_t>(line.size(), 1));
        switch (line.empty() ? '\n' : line.front()) {
        case '\n':
            return;
        case '@':
            m_speaker = &peerNamed(rest.empty() ? 's' : rest.front());
            return;
        case ',':
            return sendPacket(WireForm::Binary, 1);
        case '-':
            m_speaker->socket.reset();
            return;
        case '.':
            sendPacket(WireForm::Text, 1);
            return work();
        case '*':
            sendPacket(WireForm::Binary, std::min(toNumber(rest), MAX_REPEATS));
            return work();
        case '!':
            connected(*m_speaker).write(rest);
            return work();
        case '~':
            return wait(std::chrono::seconds(std::clamp(toNumber(rest), 0, MAX_SECONDS)));
        default:
            return edit(line);
        }
    }

private:
    Peer& peerNamed(char letter) { return letter == 'u' ? m_user : letter == 'l' ? m_local : m_stranger; }

    Peer& connected(Peer& peer)
    {
        if (peer.socket)
            return peer;
        peer.socket = m_agent->admit(peer.door);
        m_agent->runPass();
        const std::string bytes = peer.read();
        if (const QKLMessageHolder greeting(QKLMsgFactory::createNew(bytes.data(), bytes.size())); greeting)
            peer.id = greeting->origin();

        if (&peer == &m_user) {
            const auto login = makeRequest({}, {});
            auto credentials = addSystemCommand(*login, Tag::Login);
            credentials.append(Tag::Name, USER);
            credentials.append(Tag::Password, PASSWORD);
            peer.write(written(*login, WireForm::Text));
            work();
        }
        return peer;
    }

    void edit(std::string_view line)
    {
        const std::string_view name = take(line, '=');
        const std::string value = expand(line);
        if (name.starts_with(':'))
            setHeader(*m_packet, name.substr(1), value);
        else if (!name.empty())
            m_packet->root().append(name, value);
    }

    std::string expand(std::string_view value)
    {
        if (value.size() != 2 || value.front() != '$')
            return std::string(value);
        if (value.back() != 'S')
            return connected(peerNamed(value.back())).id;
        for (const auto& folder : OpenDir(QKLInstanceFolders::install().leaf("clients"), false)) {
            if (!folder.name.starts_with(InProcessAgent::CLIENT_PREFIX))
                return folder.name;
        }
        return {};
    }

    void sendPacket(WireForm form, int times)
    {
        const std::string packet = written(*std::exchange(m_packet, newPacket()), form);
        std::string bytes;
        for (int count = 0; count < times; ++count)
            bytes += packet;
        m_trusted |= m_speaker == &m_local || packet.find("shared") != std::string::npos;
        connected(*m_speaker).write(bytes);
    }

    static QKLMessageHolder newPacket()
    {
        auto packet = makePacket();
        packet->setID("7");
        return packet;
    }

    void wait(std::chrono::seconds time)
    {
        m_timePassed += time;
        QKLClock::advance(time);
        work();
    }

    void work()
    {
        static const bool shown = std::getenv("QKL_FUZZ_LOG") != nullptr;
        for (int pass = 0; pass < PASSES_OF_A_STEP; ++pass)
            m_agent->runPass();
        for (const Peer* peer : {&m_stranger, &m_user, &m_local}) {
            if (const std::string bytes = peer->read(); shown && !bytes.empty())
                std::cerr << peer->id << " gets " << bytes << '\n';
        }
    }

    /// Nobody but a local client or another agent can have changed the configuration, or kept others from being served.
    void checkUnharmed()
    {
        if (m_trusted || m_local.socket || m_agent->isStopping())
            return;
        QKL_ASSERT(!m_agent->wasReconfigured());

        Peer newcomer{Door::Local};
        const auto ping = makeRequest({}, {});
        addSystemCommand(*ping, "ping");
        connected(newcomer).write(written(*ping, WireForm::Text));
        work();
        work();
        QKL_ASSERT(newcomer.read().find("<ok") != std::string::npos);
    }

    const Ref<InProcessAgent> m_agent = InProcessAgent::start();
    Peer m_stranger;
    Peer m_user;
    Peer m_local{Door::Local};
    Peer* m_speaker = &m_stranger;
    QKLMessageHolder m_packet = newPacket();
    std::chrono::seconds m_timePassed{};
    bool m_trusted = false;
};

}  // namespace
}  // namespace QKL::Fuzz

/// Nothing outlives an input, so freed memory need not be kept for long. Reusing it doubles the speed.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size)
{
    using namespace QKL::Fuzz;
    Play play;
    std::string_view script(data, size);
    for (int line = 0; line < MAX_LINES && !script.empty(); ++line)
        play.perform(take(script, '\n'));
    return 0;
}
