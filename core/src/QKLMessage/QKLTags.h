// The numeric ids of elements and namespaces. Each has a name too, and the two are interchangeable everywhere.
#pragma once

namespace QKL {

enum class Tag : int {
    Current = 0,                 ///< no id: the element that the cursor stands on
    Total = 1004,                ///< timing: total
    Type = 1007,                 ///< plug-in type; stream mode of create_socket
    ID = 1010,                   ///< connection id; accesser name; plug-in name; session id under session
    Parameter = 1017,            ///< vocabulary parameter
    Value = 1018,                ///< environment value; origin in the stream start notice
    Configuration = 1021,        ///< configuration section and command
    Size = 1024,                 ///< file-transfer byte count
    Name = 1026,                 ///< subscription, plug-in, vocabulary or variable name
    Password = 1032,             ///< login password
    System = 1044,               ///< system commands; also the system operator's body and configuration section
    Average = 1060,              ///< timing: average
    Minimum = 1061,              ///< timing: minimum
    Maximum = 1062,              ///< timing: maximum
    Host = 1068,                 ///< EID, "master" or "local" in src and dst
    Offset = 1087,               ///< file-transfer offset
    NormalTimeoutCap = 1122,     ///< pool: timeout cap of normal requests
    HeavyTimeoutCap = 1123,      ///< pool: timeout cap of heavy requests
    UrgentTimeoutCap = 1124,     ///< pool: timeout cap of urgent requests
    NormalLimit = 1125,          ///< pool: normal limit
    HeavyLimit = 1126,           ///< pool: heavy limit
    UrgentLimit = 1127,          ///< pool: urgent limit
    GrowthDivisor = 1128,        ///< pool: growth divisor
    Timeout = 1129,              ///< pool instance timer; link idle limit
    KillTimeout = 1130,          ///< pool: kill timeout
    QueueLimit = 1131,           ///< accesser queue limit
    Piece = 1150,                ///< piece of a spooled answer
    Path = 1156,                 ///< external program; EID path of a subscription filter
    Progress = 1175,             ///< progress record
    Protocol = 1195,             ///< pipe kind of a listener or proxy
    Lookup = 1221,               ///< empty element of the session look-up
    Message = 1224,              ///< error text
    Count = 1259,                ///< timing: count
    PeerAddress = 1262,          ///< client's address in the login element
    Category = 1264,             ///< vocabulary category
    TrafficLog = 1289,           ///< traffic-log mode
    Data = 1307,                 ///< body; bytes of a piece
    Origin = 1337,               ///< sender id
    Argument = 1390,             ///< one argument of an external program
    Environment = 1391,          ///< environment list of an external program
    Error = 1396,                ///< error element
    SecurityToken = 1399,        ///< request token at the root
    ReplyRoute = 1400,           ///< root element that is only ever removed
    Target = 1401,               ///< target
    Ok = 1404,                   ///< ok element
    Code = 1405,                 ///< error code
    Write = 1412,                ///< file-transfer write command
    StreamStarted = 1415,        ///< stream start notice
    StreamStopped = 1416,        ///< stream stop notice
    Subscribe = 1428,            ///< subscribe command
    Unsubscribe = 1429,          ///< unsubscribe command
    Broadcast = 1430,            ///< broadcast command
    Cancel = 1435,               ///< cancel command
    MessageID = 1436,            ///< id of the request to cancel
    Login = 1630,                ///< login credentials
    Src = 1649,                  ///< source section
    SourceDirector = 1650,       ///< director id in src
    Index = 1651,                ///< instance index; piece index
    Dst = 1652,                  ///< destination section; connection information of distribute
    Disconnected = 1653,         ///< disconnect notice
    Global = 1655,               ///< cancel from any origin
    DefaultRemote = 1676,        ///< default settings of links
    ConnectTimeout = 1684,       ///< link establishment timer
    Address = 1687,              ///< listener or proxy address
    Port = 1704,                 ///< listener or proxy port
    Session = 1748,              ///< session id at the root; session record under sessionm
    Director = 1805,             ///< the director's configuration section
    Variable = 1809,             ///< one environment entry
    WithShutdown = 1810,         ///< uninstall: also hand over the shutdown program
    EID = 1866,                  ///< an EID
    Declaration = 1868,          ///< holder of a plug-in's "params"
    Arguments = 1869,            ///< argument list of an external program
    Vocabulary = 1871,           ///< one vocabulary in a reply
    ConnectionInfo = 1876,       ///< connection information of connect
    Plugin = 1887,               ///< one plug-in in get_plugins
    DuplicateSession = 1900,     ///< session manager: make credentials
    MasterConnectExtra = 1907,   ///< added to connect_timeout on a master's link
    ChildConnectTimeout = 1908,  ///< establishment timer of a child link
    SessionManager = 1940,       ///< session-manager section
    GetSession = 1943,           ///< session manager: look a session up
    SessionToken = 1944,         ///< token in a login answer and in the .session file
    GetRealms = 1956,            ///< realm request
    Realm = 1957,                ///< one realm
    Realms = 1960,               ///< realm list
    SessionID = 1962,            ///< session id under sessionm
    GeneratePass = 1975,         ///< generated-password request
    LoginRecord = 1976,          ///< credentials made by the session manager
    KeptTargets = 1982,          ///< targets kept by the remote accesser
    ChildIdleTimeout = 2068,     ///< idle limit of a child link
    Operation = 2082,            ///< command name of a timing; a right in a filter
    PrimaryAddress = 2159,       ///< primary address
};

/// Whether an element holds credentials, which no log may show: a password, or a login or login record whole.
constexpr bool isSecret(Tag tag)
{
    return tag == Tag::Password || tag == Tag::Login || tag == Tag::LoginRecord;
}

enum class Namespace : int {
    None = 0,
    SessionManager = 271,
    Vocabulary = 292,
    Reply = 297,
    System = 298,
};

}  // namespace QKL
