#pragma once

#include "QKLCore/QKLConnectivityInfo.h"
#include "QKLCore/QKLGUID.h"

#include <string>

namespace QKL {

/// Who logs in. In a message: `name` and, when set, `domain`, `realm`, `agent` and `password`.
struct QKLAuthName {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLAuthName& value) const;
    };
    /// Fails without a `name`.
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLAuthName& value) const;
    };

    std::string name;
    std::string domain;
    QKLGUID realm;
    bool agent = false;  ///< the name is that of an agent of the group, not of a user
    std::string secret;  ///< of credentials that the session manager made; it travels as the `password`
};

/// How to reach an agent. In a message: `address` and, when set, `protocol`, `port`, `name`, `domain`, `realm`
/// and `password`.
struct QKLConnectionInfo : QKLConnectivityInfo {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLConnectionInfo& value) const;
    };
    /// Fails without an `address`.
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLConnectionInfo& value) const;
    };

    using QKLConnectivityInfo::QKLConnectivityInfo;

    QKLAuthName login;  ///< only its name, domain and realm
    std::string password;
};

struct QKLAgentConnectionInfo {
    /// The protocol whose address is the EID of an agent in the routing table.
    static constexpr const char* protocolAgent = "agent";
};

}  // namespace QKL
