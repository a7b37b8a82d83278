// The system commands: their table, and the handlers that have no topic of their own.
#include "QKLCommon/QKLHost.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLAccessChecker.h"

#include <algorithm>

namespace QKL {
namespace {

constexpr std::string_view SYSTEM_OPERATOR = "system";

using Accesser = QKLDirectorPrototype::Accesser;

auto findSubscription(std::string_view name, const Accesser& accesser, auto& table)
{
    const auto [first, last] = table.equal_range(name);
    const auto found = std::find_if(first, last, [&](const auto& entry) { return entry.second == accesser; });
    return found != last ? found : table.end();
}

/// These two answer an error code.
int doSubscribe(std::string_view name, const Accesser& accesser, auto& table)
{
    if (findSubscription(name, accesser, table) != table.end())
        return ErrorCode::AlreadySubscribed;
    QKL_LOG(Info, "Subscribe: %s", name);
    table.emplace(name, accesser);
    return ErrorCode::None;
}

int doUnsubscribe(std::string_view name, const Accesser& accesser, auto& table)
{
    const auto found = findSubscription(name, accesser, table);
    if (found == table.end())
        return ErrorCode::NotSubscribed;
    QKL_LOG(Info, "Unsubscribe: %s", name);
    table.erase(found);
    return ErrorCode::None;
}

int acknowledge(QKLMessageIterator* reply)
{
    QKLOperatorFunctionalPrototype::addOk(reply);
    return CommandResult::Reply;
}

}  // namespace

/// One system command that is being run.
struct QKLDirectorPrototype::SystemCall {
    void sendReply()
    {
        if (!accesser)
            return;
        // An answer that repeats what the request holds may grow beyond what any reply may take.
        if (answer->binarySize() > Replies::Solid::REPLY_LIMIT) {
            answer = makeReply(*message, answer->origin());
            auto system = answer->body().in(Namespace::System).append(Tag::System);
            refuse(&system, ErrorCode::LimitExceeded, "packet size exceeds the limit");
        }
        accesser->send(answer.release());
    }

    QKLMessage* message;
    const Accesser& accesser;
    QKLMessageHolder answer;
    QKLMessageIterator request = {};
    QKLMessageIterator reply = {};
};

void QKLDirectorPrototype::systemMessage(QKLMessage* message, const Accesser& accesser)
{
    SystemCall call{message, accesser, makeReply(*message, m_id)};
    auto token = effectiveToken(*message);
    if (!token) {
        call.reply = call.answer->root();
        refuse(&call.reply, ErrorCode::Unauthorized);
        return call.sendReply();
    }
    const QKLTokenHolder requester(std::move(*token));

    const auto commands = message->root().child("/data/system");
    const auto command = commands ? commands->firstElement() : std::nullopt;
    call.reply = call.answer->body().in(Namespace::System).append(Tag::System);
    if (!command) {
        // Silence would keep the requester waiting for ever.
        if (hasFlag(*message, Flag::WantsReply)) {
            refuse(&call.reply, ErrorCode::InvalidPacket, "system command is absent");
            call.sendReply();
        }
        return;
    }
    call.request = *command;

    const int result = runCommand(call);
    if (const Accesser upstream = m_Accesser; upstream && result == CommandResult::Upstream) {
        // Nothing here answers what goes up, so a refusal would leave its requester waiting for ever.
        if (!upstream->send(message->clone()))
            notify(message, RequestEvent::Refused, {});
    } else if (result == CommandResult::Reply ||
               (result == CommandResult::Upstream && hasFlag(*message, Flag::WantsReply))) {
        call.sendReply();
    }
}

int QKLDirectorPrototype::runCommand(SystemCall& call)
{
    const std::string_view name = call.request.name();
    QKLMessageIterator* const request = &call.request;
    QKLMessageIterator* const reply = &call.reply;

    if (name == "subscribe")
        return subscribe(request, reply, SUBSCRIBE);
    if (name == "unsubscribe")
        return subscribe(request, reply, UNSUBSCRIBE);
    if (name == "load_plugin" || name == "unload_plugin")
        return refuse(reply, ErrorCode::NotSupported, name);
    if (name == "get_plugins")
        return getPlugins(request, reply, call.accesser);
    if (name == "broadcast")
        return broadcast(request, reply, call.message);
    if (name == "cancel")
        return cancel(request, reply, call.accesser);
    if (name == "configuration")
        return configuration(request, reply, call.message, call.accesser);
    if (name == "get_configuration")
        return getConfiguration(request, reply, call.message, call.accesser);
    if (name == "get_state")
        return getState(request, reply, call.message, call.accesser);
    if (name == "get_version")
        return getVersion(request, reply);
    if (name == "ping")
        return ping(request, reply);
    if (name == "connect")
        return connect(request, reply);
    if (name == "close")
        return close(request, reply);
    if (name == "register_client")
        return registerClient(request, reply, call.accesser);
    if (name == "count_registered")
        return countRegistered(request, reply);
    if (name == "get_vocabulary")
        return getVocabulary(request, reply);
    if (name == "get_eid")
        return getSystemEID(request, reply);
    if (name == "distribute" || name == "uninstall")
        return redirectToSystemOperator(request, reply);
    if (name == "restart")
        return restart(call);

    if (!hasFlag(*call.message, Flag::WantsReply))
        return CommandResult::Silent;
    return refuse(reply, ErrorCode::InvalidFunction, name);
}

bool QKLDirectorPrototype::permit(Right right, QKLMessageIterator* reply)
{
    if (hasRight(right))
        return true;
    refuse(reply, ErrorCode::Unauthorized);
    return false;
}

bool QKLDirectorPrototype::isFromOldClient(const QKLMessage& request)
{
    return request.version().value_or(Version::Current) < Version::Modern;
}

int QKLDirectorPrototype::restart(SystemCall& call)
{
    if (!permit(Right::Control, &call.reply))
        return CommandResult::Reply;
    call.sendReply();  // ahead of the closing of the requester's connection
    stopAgentPart1();
    return CommandResult::Silent;
}

int QKLDirectorPrototype::subscribe(QKLMessageIterator* request, QKLMessageIterator* reply, int mode)
{
    const Accesser subscriber = findAccesser(request->getMessage()->origin());
    if (!subscriber)
        return CommandResult::Silent;
    if (!request->contains(Tag::Name))
        return refuse(reply, ErrorCode::InvalidPacket, "name is absent");
    if (!answersFit(*request, *reply))
        return refuse(reply, ErrorCode::LimitExceeded, "packet size exceeds the limit");

    auto& table = QKLToken::getCurrent() == QKLToken::getAgentToken() ? m_internalSubscriptions : m_clientSubscriptions;
    for (const auto& name : request->values(Tag::Name)) {
        if (name.empty())
            return refuse(reply, ErrorCode::InvalidPacket, "name is absent");
        int code = ErrorCode::Unauthorized;
        if (mode != SUBSCRIBE)
            code = doUnsubscribe(name, subscriber, table);
        else if (maySubscribe(name))
            code = doSubscribe(name, subscriber, table);
        if (code == ErrorCode::None)
            addOk(reply);
        else
            refuse(reply, code, name);
    }
    return CommandResult::Reply;
}

bool QKLDirectorPrototype::answersFit(const QKLMessageIterator& request, const QKLMessageIterator& reply)
{
    // Each name is answered with an ok or an error that repeats the name.
    constexpr std::size_t ANSWER_SIZE = 64;
    std::size_t size = reply.getMessage()->binarySize();
    for (const QKLMessageIterator name : request.children(Tag::Name)) {
        size += ANSWER_SIZE + name.value().value_or("").size();
        if (size > Replies::Solid::REPLY_LIMIT)
            return false;
    }
    return true;
}

bool QKLDirectorPrototype::maySubscribe(std::string_view name) const
{
    // Its copies tell of every client's requests, errors and answers.
    if (name == LOG_SUBSCRIPTION && !hasRight(Right::Inspect))
        return false;
    return !name.starts_with(CLIENT_PREFIX);  // once that client had left, its replies would go to the subscriber
}

int QKLDirectorPrototype::cancel(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser)
{
    if (!permit(Right::Control, reply))
        return CommandResult::Reply;
    std::string origin;
    if (request->getOrigin(origin) != 0)
        return CommandResult::Silent;
    std::string id;
    if (request->getString(id, Tag::MessageID) != 0)
        return refuse(reply, ErrorCode::InvalidPacket, "message_id is absent");

    const std::string target(request->value(Tag::Target).value_or(""));
    int code = ErrorCode::None;
    const int result = cancelInternal(request->getMessage(), id, origin, target, request->contains(Tag::Global), code);
    if (code != ErrorCode::None)
        return refuse(reply, code, id);
    if (result == CANCEL_DECIDED)
        return acknowledge(reply);
    if (result == CANCEL_PASSED_ON)
        return CommandResult::Silent;
    // With nobody above to ask, this is where the search ends.
    if (!m_Accesser || isUpstream(accesser))
        return refuse(reply, ErrorCode::NoSuchMessage, id);
    return CommandResult::Upstream;
}

int QKLDirectorPrototype::cancelInternal(QKLMessage* request, const std::string& id, const std::string& origin,
                                         const std::string& target, bool global, int& code)
{
    const auto cancels = [&](const Accesser& accesser) { return accesser->cancel(id, origin, request, global) == 0; };
    if (target.empty())
        return std::ranges::any_of(accessers(Clients::Skip), cancels) ? CANCEL_DECIDED : CANCEL_NOT_FOUND;

    const Accesser accesser = findAccesser(target);
    if (!accesser)
        return CANCEL_NOT_FOUND;
    if (!cancels(accesser))
        code = ErrorCode::NoSuchMessage;
    return CANCEL_DECIDED;
}

int QKLDirectorPrototype::getState(QKLMessageIterator* request, QKLMessageIterator* reply, QKLMessage* message,
                                   const Accesser& accesser)
{
    if (!permit(Right::Inspect, reply))
        return CommandResult::Reply;

    const auto listed = request->values(Tag::ID);
    const std::set<std::string> wanted(listed.begin(), listed.end());
    for (const auto& [name, each] : QKLAccessersMap) {
        if (wanted.empty() || wanted.contains(name))
            each->getState(reply);
    }
    if (const Accesser upstream = m_Accesser; upstream && !isUpstream(accesser))
        upstream->send(message->clone());
    return CommandResult::Reply;
}

int QKLDirectorPrototype::getVersion(QKLMessageIterator*, QKLMessageIterator* reply)
{
    if (!permit(Right::Query, reply))
        return CommandResult::Reply;

    std::string version;
    std::string release;
    getNxrVersion(version, release);
    reply->append("version", getProductVersion());
    reply->append("nxr_version", version);
    reply->append("nxr_release", release);
    return CommandResult::Reply;
}

int QKLDirectorPrototype::ping(QKLMessageIterator*, QKLMessageIterator* reply)
{
    return permit(Right::Ping, reply) ? acknowledge(reply) : CommandResult::Reply;
}

int QKLDirectorPrototype::registerClient(QKLMessageIterator* request, QKLMessageIterator* reply,
                                         const Accesser& accesser)
{
    if (!permit(Right::Register, reply))
        return CommandResult::Reply;
    const auto id = request->value(Tag::ID);
    if (!id)
        return refuse(reply, ErrorCode::InvalidPacket, "id is absent");
    m_registeredClients.emplace(*id, accesser);
    return acknowledge(reply);
}

int QKLDirectorPrototype::countRegistered(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!permit(Right::Query, reply))
        return CommandResult::Reply;

    const auto addCount = [&](std::string_view id) {
        auto entry = reply->append("registered");
        entry.append(Tag::ID, id);
        entry.setInt(static_cast<std::int64_t>(m_registeredClients.count(id)), Tag::Count);
    };
    if (const auto id = request->value(Tag::ID)) {
        addCount(*id);
        return CommandResult::Reply;
    }

    constexpr std::size_t ENTRY_SIZE = 32;
    std::size_t size = 0;
    for (auto at = m_registeredClients.begin(); at != m_registeredClients.end();
         at = m_registeredClients.upper_bound(at->first)) {
        size += ENTRY_SIZE + at->first.size();
        if (size > Replies::Solid::REPLY_LIMIT)
            return refuse(reply, ErrorCode::LimitExceeded, "packet size exceeds the limit");
    }
    for (auto at = m_registeredClients.begin(); at != m_registeredClients.end();
         at = m_registeredClients.upper_bound(at->first))
        addCount(at->first);
    return CommandResult::Reply;
}

int QKLDirectorPrototype::getSystemEID(QKLMessageIterator*, QKLMessageIterator* reply)
{
    if (permit(Right::Query, reply))
        reply->put(getEID(), Tag::EID);
    return CommandResult::Reply;
}

int QKLDirectorPrototype::redirectToSystemOperator(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    QKLMessage* const message = request->getMessage();
    message->setDestination(SYSTEM_OPERATOR);
    const Accesser system = findAccesser(SYSTEM_OPERATOR);
    // Without a director above, a reply that held no entry would pass for success.
    if (!system)
        return m_Accesser ? CommandResult::Upstream : refuse(reply, ErrorCode::TargetNotFound, SYSTEM_OPERATOR);
    if (!system->send(message->clone()))
        notify(message, RequestEvent::Refused, {});
    return CommandResult::Silent;
}

}  // namespace QKL
