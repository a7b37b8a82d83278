#include "QKLMessage/QKLDefaultMap.h"

#include "QKLCore/QKLWriterTraits.h"

#include <array>
#include <cstdint>

namespace QKL {

namespace {

// These are switches so that an id without a name does not compile.
// clang-format off
constexpr std::string_view spelling(Tag id)
{
    switch (id) {
    case Tag::Current: break;
    case Tag::Total: return "total";
    case Tag::Type: return "type";
    case Tag::ID: return "id";
    case Tag::Parameter: return "parameter";
    case Tag::Value: return "value";
    case Tag::Configuration: return "configuration";
    case Tag::Size: return "size";
    case Tag::Name: return "name";
    case Tag::Password: return "password";
    case Tag::System: return "system";
    case Tag::Average: return "average";
    case Tag::Minimum: return "minimum";
    case Tag::Maximum: return "maximum";
    case Tag::Host: return "host";
    case Tag::Offset: return "offset";
    case Tag::NormalTimeoutCap: return "normal_timeout_cap";
    case Tag::HeavyTimeoutCap: return "heavy_timeout_cap";
    case Tag::UrgentTimeoutCap: return "urgent_timeout_cap";
    case Tag::NormalLimit: return "normal_limit";
    case Tag::HeavyLimit: return "heavy_limit";
    case Tag::UrgentLimit: return "urgent_limit";
    case Tag::GrowthDivisor: return "growth_divisor";
    case Tag::Timeout: return "timeout";
    case Tag::KillTimeout: return "kill_timeout";
    case Tag::QueueLimit: return "queue_limit";
    case Tag::Piece: return "piece";
    case Tag::Path: return "path";
    case Tag::Progress: return "progress";
    case Tag::Protocol: return "protocol";
    case Tag::Lookup: return "lookup";
    case Tag::Message: return "message";
    case Tag::Count: return "count";
    case Tag::PeerAddress: return "peer_address";
    case Tag::Category: return "category";
    case Tag::TrafficLog: return "traffic_log";
    case Tag::Data: return "data";
    case Tag::Origin: return "origin";
    case Tag::Argument: return "argument";
    case Tag::Environment: return "environment";
    case Tag::Error: return "error";
    case Tag::SecurityToken: return "security_token";
    case Tag::ReplyRoute: return "reply_route";
    case Tag::Target: return "target";
    case Tag::Ok: return "ok";
    case Tag::Code: return "code";
    case Tag::Write: return "write";
    case Tag::StreamStarted: return "stream_started";
    case Tag::StreamStopped: return "stream_stopped";
    case Tag::Subscribe: return "subscribe";
    case Tag::Unsubscribe: return "unsubscribe";
    case Tag::Broadcast: return "broadcast";
    case Tag::Cancel: return "cancel";
    case Tag::MessageID: return "message_id";
    case Tag::Login: return "login";
    case Tag::Src: return "src";
    case Tag::SourceDirector: return "source_director";
    case Tag::Index: return "index";
    case Tag::Dst: return "dst";
    case Tag::Disconnected: return "disconnected";
    case Tag::Global: return "global";
    case Tag::DefaultRemote: return "default_remote";
    case Tag::ConnectTimeout: return "connect_timeout";
    case Tag::Address: return "address";
    case Tag::Port: return "port";
    case Tag::Session: return "session";
    case Tag::Director: return "director";
    case Tag::Variable: return "variable";
    case Tag::WithShutdown: return "with_shutdown";
    case Tag::EID: return "eid";
    case Tag::Declaration: return "declaration";
    case Tag::Arguments: return "arguments";
    case Tag::Vocabulary: return "vocabulary";
    case Tag::ConnectionInfo: return "connection_info";
    case Tag::Plugin: return "plugin";
    case Tag::DuplicateSession: return "duplicate_session";
    case Tag::MasterConnectExtra: return "master_connect_extra";
    case Tag::ChildConnectTimeout: return "child_connect_timeout";
    case Tag::SessionManager: return "sessionm";
    case Tag::GetSession: return "get_session";
    case Tag::SessionToken: return "session_token";
    case Tag::GetRealms: return "get_realms";
    case Tag::Realm: return "realm";
    case Tag::Realms: return "realms";
    case Tag::SessionID: return "session_id";
    case Tag::GeneratePass: return "generate_pass";
    case Tag::LoginRecord: return "login_record";
    case Tag::KeptTargets: return "kept_targets";
    case Tag::ChildIdleTimeout: return "child_idle_timeout";
    case Tag::Operation: return "operation";
    case Tag::PrimaryAddress: return "primary_address";
    }
    return {};
}

constexpr std::string_view spelling(Namespace id)
{
    switch (id) {
    case Namespace::None: break;
    case Namespace::SessionManager: return "session_manager";
    case Namespace::Vocabulary: return "vocabulary";
    case Namespace::Reply: return "reply";
    case Namespace::System: return "system";
    }
    return {};
}
// clang-format on

/// A hash table from names to ids, filled by the compiler.
template <class ID>
class NameIndex {
public:
    constexpr NameIndex()
    {
        for (std::uint16_t id = 1; id < ID_LIMIT; ++id) {
            const std::string_view name = spelling(static_cast<ID>(id));
            if (!name.empty())
                m_slots[slotOf(name)] = id;
        }
    }

    ID find(std::string_view name) const { return name.empty() ? ID() : static_cast<ID>(m_slots[slotOf(name)]); }

private:
    static constexpr std::uint16_t ID_LIMIT = 4096;
    static constexpr std::size_t SLOTS = 1024;

    /// The slot of that name, or the free one where it would go.
    constexpr std::size_t slotOf(std::string_view name) const
    {
        // The length and three letters tell our names apart well enough, and take no loop.
        std::size_t slot = name.size();
        for (const unsigned char letter : {name.front(), name[name.size() / 2], name.back()})
            slot = (slot * 31 + letter) % SLOTS;
        while (m_slots[slot] != 0 && spelling(static_cast<ID>(m_slots[slot])) != name)
            slot = (slot + 1) % SLOTS;
        return slot;
    }

    std::array<std::uint16_t, SLOTS> m_slots{};
};

constexpr NameIndex<Tag> TAGS;
constexpr NameIndex<Namespace> NAMESPACES;

}  // namespace

std::string_view QKLDefaultMap::nameOf(Tag id)
{
    return spelling(id);
}

std::string_view QKLDefaultMap::nameOf(Namespace id)
{
    return spelling(id);
}

Tag QKLDefaultMap::tagNamed(std::string_view name)
{
    return TAGS.find(name);
}

Namespace QKLDefaultMap::namespaceNamed(std::string_view name)
{
    return NAMESPACES.find(name);
}

std::string QKLDefaultMap::findNSID(int id)
{
    const std::string_view name = spelling(static_cast<Namespace>(id));
    return name.empty() && id != 0 ? std::to_string(id) : std::string(name);
}

std::string QKLDefaultMap::findTypeID(int id)
{
    return id >= QKLWriterTraits::FIRST_TYPE_ID ? std::to_string(id) : std::string();
}

}  // namespace QKL
