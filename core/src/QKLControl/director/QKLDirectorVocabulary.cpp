// The command get_vocabulary: the vocabularies of the plug-ins, and the agent's own last.
//
// A request may name one vocabulary, or one entry of it, a million times. So each vocabulary is read and copied
// once into a part of its own and measured there, and the reply is written only once it is known to stay within the
// reply limit.
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLControl/operators/QKLVocabularyReply.h"
#include "QKLMessage/QKLPackets.h"

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <vector>

namespace QKL {
namespace {

Ref<QKLVocPrototype> readVocabulary(const std::string& file)
{
    auto vocabulary = makeRef<QKLVocLocalPrototype>();
    return vocabulary->readFromFile(file) == 0 ? vocabulary : nullptr;
}

}  // namespace

/// The answer to one get_vocabulary, gathered before it is written.
class QKLDirectorPrototype::VocabularyAnswer {
public:
    VocabularyAnswer(const QKLMessageIterator& request, QKLMessageIterator* reply)
        : m_request(request), m_reply(reply), m_left(LIMIT - std::min(LIMIT, reply->getMessage()->binarySize()))
    {
    }

    /// The vocabulary under its name, when it can be read and has what the request asks for. A cached one is read
    /// once however often the request names it.
    void addNamed(std::string_view name, const std::function<Ref<QKLVocPrototype>()>& read, bool cached = true)
    {
        const auto build = [&](QKLMessageIterator at, std::size_t budget) {
            const auto vocabulary = read();
            if (!vocabulary)
                return 0;
            auto element = at.in(Namespace::System).append(Tag::Vocabulary);
            element.append(Tag::Name, name);
            const int result = copyVocabulary(m_request, element, *vocabulary, budget);
            if (result == 0)
                element.setNamespaceChild(Namespace::Vocabulary);
            else
                element.remove();  // lacking an entry that was asked for: left out
            return result;
        };
        if (!cached)
            add(m_uncached.emplace_back(), build);
        else if (const auto found = m_cached.find(name); found != m_cached.end())
            take(found->second);
        else
            add(m_cached[std::string(name)], build);
    }

    /// The entries of the vocabulary directly below the reply, as an old client has them. False when it has not
    /// what the request asks for.
    bool addPlain(const Ref<QKLVocPrototype>& vocabulary)
    {
        const int result = add(m_uncached.emplace_back(), [&](QKLMessageIterator at, std::size_t budget) {
            return vocabulary ? copyVocabulary(m_request, at, *vocabulary, budget) : 0;
        });
        return result == 0 || result == VOCABULARY_TOO_LARGE;
    }

    bool isTooLarge() const { return m_tooLarge; }

    /// Writes what was gathered, followed by the error that ended the gathering, when there is one.
    template <class... Args>
    int write(int code = ErrorCode::None, const Args&... arguments)
    {
        if (m_tooLarge)
            return refuse(m_reply, ErrorCode::LimitExceeded, "packet size exceeds the limit");
        for (const Part* part : m_order)
            m_reply->appendChildren(part->message->root());
        if (code != ErrorCode::None)
            return refuse(m_reply, code, arguments...);
        return CommandResult::Reply;
    }

private:
    static constexpr std::size_t LIMIT = Replies::Solid::REPLY_LIMIT;

    struct Part {
        QKLMessageHolder message;  ///< below its root
        std::size_t size = 0;      ///< that it adds to the reply
    };

    /// Builds the part and takes it; the result of building.
    int add(Part& part, const std::function<int(QKLMessageIterator, std::size_t)>& build)
    {
        if (m_tooLarge)
            return VOCABULARY_TOO_LARGE;
        part.message = makePacket();
        const std::size_t empty = part.message->binarySize();
        const int result = build(part.message->root(), m_left);
        part.size = part.message->binarySize() - empty;
        if (result == VOCABULARY_TOO_LARGE)
            m_tooLarge = true;
        else
            take(part);
        return m_tooLarge ? VOCABULARY_TOO_LARGE : result;
    }

    void take(const Part& part)
    {
        if (m_tooLarge || part.size == 0)
            return;
        if (part.size > m_left) {
            m_tooLarge = true;
            return;
        }
        m_left -= part.size;
        m_order.push_back(&part);
    }

    const QKLMessageIterator& m_request;
    QKLMessageIterator* m_reply;
    std::size_t m_left;
    bool m_tooLarge = false;
    std::map<std::string, Part, std::less<>> m_cached;  ///< by name
    std::list<Part> m_uncached;
    std::vector<const Part*> m_order;
};

Ref<QKLVocPrototype> QKLDirectorPrototype::getAttachedVoc(std::string&, bool)
{
    return nullptr;
}

int QKLDirectorPrototype::getVocabulary(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!permit(Right::Query, reply))
        return CommandResult::Reply;

    VocabularyAnswer answer(*request, reply);
    if (isFromOldClient(*request->getMessage())) {
        if (answer.addPlain(readVocabulary(getAgentCompatEtcPath().leaf(QKLVocPrototype::AGENT_FILE))))
            return answer.write();
        reply->remove();
        return CommandResult::Reply;
    }
    if (request->contains(Tag::Name))
        return writeNamedVocabularies(*request, answer);
    writeAllVocabularies(answer);
    return answer.write();
}

int QKLDirectorPrototype::writeNamedVocabularies(const QKLMessageIterator& request, VocabularyAnswer& answer)
{
    const auto& plugins = m_pluginLoader.getPluginSet();
    bool wantsAgents = false;
    for (const QKLMessageIterator element : request.children(Tag::Name)) {
        if (answer.isTooLarge())
            break;
        const std::string_view name = element.value().value_or("");
        if (name.empty())
            return answer.write(ErrorCode::InvalidPacket, "name is absent");

        if (name == QKLEnv::type) {
            wantsAgents = true;
            continue;
        }
        if (const auto plugin = std::ranges::find(plugins, name, &QKLPlugin::getName); plugin != plugins.end()) {
            answer.addNamed(name, [&] { return readVocabulary(plugin->getVocFilename()); });
            continue;
        }
        std::string attachedName(name);
        if (const auto attached = getAttachedVoc(attachedName, false))
            answer.addNamed(
                name, [&] { return attached; }, false);
        else
            return answer.write(ErrorCode::InvalidLibrary, name, "couldn't find plugin");
    }
    if (wantsAgents)
        answer.addNamed(
            QKLEnv::type, [] { return QKLVocPrototype::getVoc(); }, false);
    return answer.write();
}

void QKLDirectorPrototype::writeAllVocabularies(VocabularyAnswer& answer)
{
    std::set<std::string, cmpNoCaseStr> written;
    for (const auto& plugin : m_pluginLoader.getPluginSet()) {
        if (written.insert(plugin.getVocFilename()).second)
            answer.addNamed(plugin.getName(), [&] { return readVocabulary(plugin.getVocFilename()); });
    }

    std::string name;
    while (const auto attached = getAttachedVoc(name, true))
        answer.addNamed(
            name, [&] { return attached; }, false);
    answer.addNamed(
        QKLEnv::type, [] { return QKLVocPrototype::getVoc(); }, false);
}

}  // namespace QKL
