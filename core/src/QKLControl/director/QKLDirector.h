// The director owns every accesser of the process and routes every message between them. Its work is spread over
// the files QKLDirector*.cpp by topic, in the order of the declarations below.
//
// `send` and `terminate` may call back into `notify` and `disconnect` at once, and those change the tables. So
// whatever calls several accessers walks a copy, never the table itself.
#pragma once

#include "QKLCommon/QKLClock.h"
#include "QKLConnection/QKLListener.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLControl/accessers/QKLDisconnectBroadcaster.h"
#include "QKLControl/director/QKLPluginLoader.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLEnvironment/QKLEnvCache.h"
#include "QKLSecurity/QKLToken.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

class QKLRemoteEnvConn;

/// What the handler of a system command answers.
namespace CommandResult {
constexpr int Reply = 0;     ///< the reply is due now
constexpr int Silent = 1;    ///< somebody else answers, or nobody
constexpr int Upstream = 2;  ///< the upstream director answers; without one, the reply goes out as it is
}  // namespace CommandResult

struct cmpNoCaseStr {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

/// The order of `std::less<>`. Names of different kinds, a client's and an operator's, differ in their first letter,
/// which settles a step of a look-up without a call to compare the rest.
struct NameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        if (!a.empty() && !b.empty() && a.front() != b.front())
            return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
        return a < b;
    }
};

/// The heart of an agent. The host makes a loop and a director, calls `loadAll` and runs the loop; the system
/// command "restart" stops it again and leaves the host's reference as the only one. Only for the loop's thread.
class QKLDirectorPrototype : public QKLOperatorFunctionalPrototype, public QKLDisconnectBroadcaster {
public:
    using Accesser = Ref<QKLAccesserPrototype>;

    /// How the id of every client begins.
    static constexpr std::string_view CLIENT_PREFIX = "qkclient";
    /// The destination, the master and the route address that mean this agent.
    static constexpr std::string_view LOCAL_HOST = "local";

    enum SubscribeMode : int { SUBSCRIBE = 1, UNSUBSCRIBE = 2 };
    enum SectionMode : int { ADD_SECTIONS = 1, REMOVE_SECTIONS = 2 };

    struct routingError_t {
        std::string parameter;  ///< fills the code's text
        int code = ErrorCode::None;
        std::string comment = {};
    };

    // Start-up and shut-down.

    /// The configuration is given to `loadAll`; the one given here is not used.
    QKLDirectorPrototype(const std::string& id, const Ref<QKLEventLoopPrototype>& loop, QKLMessage* = nullptr);
    ~QKLDirectorPrototype() override;

    /// Takes the configuration, or with null reads its file, and starts the agent. -1 without a valid EID.
    virtual int loadAll(QKLMessage* configuration);
    /// Stops listening and unloads the plug-ins that are not in use.
    virtual int unloadAll();
    /// Makes an accesser for each listed factory that has none, and adds its id to `names`, which may be null.
    int addOperators(std::vector<std::string>* names, const QKLLibraryPtr& library);
    int runOperators();
    void delOperators(const std::vector<std::string>& names);
    void initTermHanlder() {}
    /// Forgets the accesser. When it was the last one, the agent ends.
    void disconnect(const Accesser& accesser) override;

    // Routing.

    /// Takes the message and gives each of its recipients a copy. What cannot be delivered goes to `defaultHandle`.
    void handleIncoming(QKLMessage* message, const Accesser& accesser) override;

    // Reports on requests.

    /// Tells the requester, in the name of `text` when that is not empty.
    void notify(QKLMessage* message, RequestEvent event, const std::string& text) override;
    void broadcastDisconnect(const Accesser& accesser, const std::string& name, const std::string& sourceIndex,
                             const std::string& target, const std::string& targetIndex,
                             const std::string& messageID) override;

    // System commands. A handler reads its command element, checks the current token's rights, writes below the
    // reply's `system` element and answers a `CommandResult`. A message stays the caller's; an accesser may be null.

    virtual void systemMessage(QKLMessage* message, const Accesser& accesser);

    virtual int subscribe(QKLMessageIterator* request, QKLMessageIterator* reply, int mode);
    virtual int broadcast(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message);
    using QKLOperatorFunctionalPrototype::cancel;
    virtual int cancel(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser);
    virtual int getState(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message,
                         const Accesser& accesser);
    virtual int getVersion(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int ping(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int registerClient(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser);
    virtual int countRegistered(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int getSystemEID(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int redirectToSystemOperator(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int getVocabulary(QKLMessageIterator* request, QKLMessageIterator* reply);

    // Configuration.

    /// Puts the configuration into effect. It does nothing once the agent is stopping.
    int reconfigure() override;
    virtual int configuration(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message,
                              const Accesser& accesser);
    virtual int getConfiguration(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message,
                                 const Accesser& accesser);

    // Listeners.

    /// Makes the listeners match the configuration. Those that have not changed stay open.
    virtual int initListeners();
    /// Where the listener of a pipe kind listens; nothing when there is none.
    std::optional<QKLConnectivityInfo> listeningOn(const std::string& kind) const;

    // Plug-ins.

    virtual int getPlugins(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser);
    /// These two are for the host: no client reaches them.
    virtual int loadPlugin(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser);
    virtual int unloadPlugin(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser);
    /// Adds the operators' sections in `file` to the configuration, or removes theirs; 0 when that could be tried.
    int loadOpsConf(const std::string& file, const std::vector<std::string>& operators, int mode);

    // Links.

    /// The link that leads to `destination`, made on first use. Null, after answering the requester, when there
    /// can be none. The message stays the caller's.
    virtual Accesser remoteMessage(QKLMessage* message, const Accesser& accesser, const std::string& destination,
                                   const QKLEnvPtr& environment);
    virtual Accesser remoteMessage(QKLMessage* message, const Accesser& accesser, const std::string& destination,
                                   const QKLConnectionInfo& route);
    virtual int connect(QKLMessageIterator* request, QKLMessageIterator* reply);
    virtual int close(QKLMessageIterator* request, QKLMessageIterator* reply);

protected:
    using AccessersByName = std::multimap<std::string, Accesser, std::less<>>;

    /// What `cancelInternal` answers.
    enum CancelResult : int { CANCEL_DECIDED = 0, CANCEL_PASSED_ON = 1, CANCEL_NOT_FOUND = 2 };

    struct listener_t {
        Ref<QKLGenericListenerPrototype> listener;
        QKLConnectivityInfo endpoint;  ///< as configured
        QKLConnectivityInfo proxy;     ///< none without a protocol
    };

    /// A link that a client opened with `connect`.
    struct connection_t {
        QKLSID owner;
        bool ownLogin = false;  ///< with the client's own password, so its requests need no token from here
    };

    void onNextPass(std::function<void()> task);
    /// Null for an unknown name.
    Accesser findAccesser(std::string_view name) const;
    bool isUpstream(const Accesser& accesser) const { return accesser && accesser == m_Accesser; }
    /// Whether the current token has the right; when not, the refusal is added to the reply.
    static bool permit(Right right, QKLMessageIterator* reply);
    /// Adds an error of `QKLErrors` to the reply, which is due then.
    template <class... Args>
    static int refuse(QKLMessageIterator* reply, int code, const Args&... arguments)
    {
        saddError(reply, QKLErrors, code, arguments...);
        return CommandResult::Reply;
    }

    /// Answers a request with one reply for each error. The message stays the caller's.
    virtual void defaultHandle(QKLMessage* message, const Accesser& accesser,
                               const std::vector<routingError_t>& errors);
    /// The agent through which an environment is reached; invalid when there is none.
    QKLEID findParentID(const QKLEID& eid) const;

    /// Whether the current token may subscribe to that name.
    virtual bool maySubscribe(std::string_view name) const;
    /// Whether the answers to the names of a subscribe or unsubscribe stay within the reply limit, even if each
    /// is an error.
    static bool answersFit(const QKLMessageIterator& request, const QKLMessageIterator& reply);
    /// With `CANCEL_DECIDED`, `code` is the error to answer, or stays as it is when a request was cancelled.
    virtual int cancelInternal(QKLMessage* request, const std::string& id, const std::string& origin,
                               const std::string& target, bool global, int& code);
    /// A further vocabulary of that name or, with `next`, the one after it, whose name it fills in.
    virtual Ref<QKLVocPrototype> getAttachedVoc(std::string& name, bool next);

    /// 0 with the file's message, or the result of `QKLMessage::loadFile`.
    static int readConfigFile(const std::string& path, QKLMessageHolder& configuration);
    /// Makes the `data` of `message` the configuration. One that is refused or cannot be saved changes nothing.
    int applyConfiguration(QKLMessageIterator* request, QKLMessageIterator* reply, const QKLMessage* message,
                           bool save);
    /// 0, or -1 with errno set. The file is wholly old or wholly new.
    virtual int saveConfig2File();

    /// Admits an accepted pipe as a client; 0 or -1.
    virtual int newClient(const Ref<QKLEventLoopPipePrototype>& pipe);
    /// Admits a pipe whose peer is trusted like an operator: no connection stands in between. 0 or -1.
    virtual int newSshClient(const Ref<QKLEventLoopPipePrototype>& pipe);

    Accesser remoteMessage(QKLMessage* message, const Accesser& accesser, const std::string& destination,
                           const boost::shared_ptr<QKLRemoteEnvConn>& link);
    /// Starts the accesser of a link and enters it under `id`; 0 or -1.
    int newRemoteClient(const std::string& id, const boost::shared_ptr<QKLRemoteEnvConn>& link, QKLMessage* request);
    /// Ends every link as the agent begins to stop, while the requesters can still be told.
    virtual void closeLinks();

    std::map<std::string, Accesser, NameOrder> QKLAccessersMap;
    QKLPluginLoader m_pluginLoader;
    AccessersByName m_clientSubscriptions;
    AccessersByName m_internalSubscriptions;  ///< those made under the agent's own token
    AccessersByName m_registeredClients;
    std::map<std::string, QKLConnectionInfo, cmpNoCaseStr> m_routingTable;  ///< by EID
    std::string m_master{LOCAL_HOST};
    std::map<std::string, connection_t, std::less<>> ConnectionsTokenMap;
    std::map<std::string, listener_t> m_listeners;  ///< by pipe kind
    int m_clientQueueLimit = QKLOpFactory::DEFAULT_QUEUE_LIMIT;
    bool m_cleanUploads = true;
    std::vector<std::string> m_operatorNames;
    bool m_stopping = false;
    QKLConfiguration::EIDSet m_groupSlaves;

private:
    struct Delivery;
    struct SystemCall;

    /// Clients run no requests and ignore notices, and there may be thousands of them.
    enum class Clients { Include, Skip };

    /// A copy of the table, in name order.
    std::vector<Accesser> accessers(Clients clients) const;
    void closeAccessers(const std::set<std::string>& names);
    /// Takes the entry out of the table, and tells everybody that its name is gone when its accesser is one to tell of.
    void forget(std::map<std::string, Accesser, NameOrder>::iterator entry);
    void stopAgentPart1();
    void stopWhenDeserted();
    void stopWhenIdle(QKLClock::TimePoint deadline);
    void stopAgentPart2();

    bool mayUseConnections(const QKLMessage& message, const QKLSID& user) const;
    void addressTo(std::string_view host, Delivery& delivery);
    void addressEnvironment(const QKLEID& eid, Delivery& delivery);
    template <class Way>
    void addressRemote(const std::string& destination, const Way& way, Delivery& delivery);
    void addressTargets(Delivery& delivery) const;
    void addressTarget(std::string_view target, Delivery& delivery) const;
    bool deliver(QKLMessageHolder message, const Accesser& recipient) const;

    std::optional<std::string> newConnectionID(const std::string& address) const;

    int runCommand(SystemCall& call);
    int restart(SystemCall& call);
    static bool isFromOldClient(const QKLMessage& request);

    void readRoutes(const QKLConfiguration& configuration);
    void closeForeignLinks();
    void applyOperationTiming();
    void applyPrimaryAddress();

    void openListener(const std::string& kind, listener_t entry);
    void stopListeners();
    std::string newClientID() const;

    class VocabularyAnswer;
    int writeNamedVocabularies(const QKLMessageIterator& request, VocabularyAnswer& answer);
    void writeAllVocabularies(VocabularyAnswer& answer);

    int forEachLibrary(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser,
                       const std::function<bool(const std::string&)>& action);

    static int client_uniq;

    std::unique_ptr<QKLTokenHolder> m_agentTokenHolder;
    bool m_deserted = false;  ///< the last accesser has gone, and the second phase of the shut-down is arranged
};

}  // namespace QKL
