/*
 * Translates between the numeric ids of tags and namespaces and their names. The two switches are
 * the single source: at compile time each is run over the possible ids to fill a hash index from
 * name to id and a compact table from id to name. The public functions then mostly read these
 * constants, which nothing changes after the build. Names are handed out as views of string
 * literals, so they stay valid for the whole run.
 */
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
    // There is no default label, because one would hide a forgotten id from the compiler.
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
    // Reached for the nameless id and also for numbers that are no enumerator, which the loops
    // below cast to ids while probing the whole range.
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

/// Ids from here on have no name.
constexpr std::uint16_t ID_LIMIT = 4096;

/// A hash table from names to ids, filled by the compiler.
template <class ID>
class NameIndex {
public:
    constexpr NameIndex()
    {
        // Starts at 1 because 0 marks a free slot. An id of 4096 or more would still have a
        // spelling, but neither the index nor the table would hold it.
        for (std::uint16_t id = 1; id < ID_LIMIT; ++id) {
            const std::string_view name = spelling(static_cast<ID>(id));
            if (!name.empty())
                m_slots[slotOf(name)] = id;
        }
    }

    // An empty name must be turned away first, since the hash reads its letters. An unknown name
    // ends at a free slot, whose 0 becomes the same id as ID().
    ID find(std::string_view name) const { return name.empty() ? ID() : static_cast<ID>(m_slots[slotOf(name)]); }

private:
    // Must stay above the number of names: a search for an unknown name stops only at a free slot.
    static constexpr std::size_t SLOTS = 1024;

    /// The slot of that name, or the free one where it would go.
    constexpr std::size_t slotOf(std::string_view name) const
    {
        // The length and three letters tell our names apart well enough, and take no loop.
        const auto letter = [name](std::size_t at) -> std::size_t { return static_cast<unsigned char>(name[at]); };
        // For "id" this is ((2 * 31 + 105) * 31 + 100) * 31 + 100 = 163687, which the loop reduces
        // to slot 871. The middle and the last letter are the same one here.
        std::size_t slot =
            ((name.size() * 31 + letter(0)) * 31 + letter(name.size() / 2)) * 31 + letter(name.size() - 1);
        // A taken slot counts as a match only if its id is spelled like the name; otherwise the
        // search moves on by one. The remainder is taken again on each round, so slot 1023 is
        // followed by slot 0.
        while (m_slots[slot %= SLOTS] != 0 && spelling(static_cast<ID>(m_slots[slot])) != name)
            ++slot;
        return slot;
    }

    std::array<std::uint16_t, SLOTS> m_slots{};
};

/// One past the largest id that has a name.
template <class ID>
constexpr unsigned idLimit()
{
    // Nameless ids leave the limit as it was, so gaps do no harm: with names at 1 and 5 only, the
    // result is 6.
    unsigned limit = 0;
    for (std::uint16_t id = 1; id < ID_LIMIT; ++id)
        limit = spelling(static_cast<ID>(id)).empty() ? limit : id + 1U;
    return limit;
}

/// The names of ids, by id, filled by the compiler, so that a look-up takes no switch.
template <class ID>
class NameTable {
public:
    constexpr NameTable()
    {
        // Place 0 stays empty for nameless ids, so the first name goes to place 1 and at most 255
        // names fit, which is also the most a one-byte place can number.
        int count = 0;
        for (std::uint16_t id = 1; id < LIMIT; ++id) {
            const std::string_view name = spelling(static_cast<ID>(id));
            if (!name.empty()) {
                m_names[++count] = name;  // past the end, this does not compile
                m_places[id] = static_cast<std::uint8_t>(count);
            }
        }
    }

    std::string_view operator[](ID id) const
    {
        // As an unsigned number, a negative id becomes a huge one and fails the same range check.
        const auto number = static_cast<unsigned>(id);
        return number < LIMIT ? m_names[m_places[number]] : std::string_view();
    }

private:
    static constexpr unsigned LIMIT = idLimit<ID>();

    // Going through places makes a gap between ids cost one byte instead of a whole string view.
    std::array<std::uint8_t, LIMIT> m_places{};  ///< 0, whose name is empty, for an id without one
    std::array<std::string_view, 256> m_names{};
};

// Tags and namespaces need separate indexes because they share names: "system" and "vocabulary"
// are in both.
constexpr NameIndex<Tag> TAGS;
constexpr NameIndex<Namespace> NAMESPACES;
constexpr NameTable<Tag> TAG_NAMES;
constexpr NameTable<Namespace> NAMESPACE_NAMES;

}  // namespace

std::string_view QKLDefaultMap::nameOf(Tag id)
{
    return TAG_NAMES[id];
}

std::string_view QKLDefaultMap::nameOf(Namespace id)
{
    return NAMESPACE_NAMES[id];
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
    // Asks the switch directly. Number 0 gives an empty string, a named id its name, and another
    // number its decimal digits.
    const std::string_view name = spelling(static_cast<Namespace>(id));
    return name.empty() && id != 0 ? std::to_string(id) : std::string(name);
}

std::string QKLDefaultMap::findTypeID(int id)
{
    // Types have no names here, so an id from FIRST_TYPE_ID on is written as its number and a
    // lower one yields an empty string.
    return id >= QKLWriterTraits::FIRST_TYPE_ID ? std::to_string(id) : std::string();
}

}  // namespace QKL
