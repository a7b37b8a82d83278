// The command get_vocabulary: the vocabularies of the plug-ins, and the agent's own last.
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/operators/QKLVocabularyReply.h"

#include <algorithm>

namespace QKL {
namespace {

Ref<QKLVocPrototype> readVocabulary(const std::string& file)
{
    auto vocabulary = makeRef<QKLVocLocalPrototype>();
    return vocabulary->readFromFile(file) == 0 ? vocabulary : nullptr;
}

/// A vocabulary that is missing, or lacks an entry that was asked for, is left out.
void writeNamedVocabulary(std::string_view name, const Ref<QKLVocPrototype>& vocabulary,
                          const QKLMessageIterator& request, const QKLMessageIterator& reply)
{
    if (!vocabulary)
        return;
    auto element = reply.in(Namespace::System).append(Tag::Vocabulary);
    element.append(Tag::Name, name);
    if (copyVocabulary(request, element, *vocabulary) == 0)
        element.setNamespaceChild(Namespace::Vocabulary);
    else
        element.remove();
}

void writePluginVocabulary(const QKLPlugin& plugin, const QKLMessageIterator& request, const QKLMessageIterator& reply)
{
    writeNamedVocabulary(plugin.getName(), readVocabulary(plugin.getVocFilename()), request, reply);
}

void writeCompatVocabulary(const QKLMessageIterator& request, QKLMessageIterator reply)
{
    const auto vocabulary = readVocabulary(getAgentCompatEtcPath().leaf(QKLVocPrototype::AGENT_FILE));
    if (vocabulary && copyVocabulary(request, reply, *vocabulary) != 0)
        reply.remove();
}

}  // namespace

Ref<QKLVocPrototype> QKLDirectorPrototype::getAttachedVoc(std::string&, bool)
{
    return nullptr;
}

int QKLDirectorPrototype::getVocabulary(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    if (!permit(Right::Query, reply))
        return CommandResult::Reply;

    if (isFromOldClient(*request->getMessage()))
        writeCompatVocabulary(*request, *reply);
    else if (request->contains(Tag::Name))
        return writeNamedVocabularies(*request, reply);
    else
        writeAllVocabularies(*request, *reply);
    return CommandResult::Reply;
}

int QKLDirectorPrototype::writeNamedVocabularies(const QKLMessageIterator& request, QKLMessageIterator* reply)
{
    const auto& plugins = m_pluginLoader.getPluginSet();
    bool wantsAgents = false;
    for (auto& name : request.values(Tag::Name)) {
        if (name.empty())
            return refuse(reply, ErrorCode::InvalidPacket, "name is absent");

        if (name == QKLEnv::type)
            wantsAgents = true;
        else if (const auto plugin = std::ranges::find(plugins, name, &QKLPlugin::getName); plugin != plugins.end())
            writePluginVocabulary(*plugin, request, *reply);
        else if (const auto attached = getAttachedVoc(name, false))
            writeNamedVocabulary(name, attached, request, *reply);
        else
            return refuse(reply, ErrorCode::InvalidLibrary, name, "couldn't find plugin");
    }
    if (wantsAgents)
        writeNamedVocabulary(QKLEnv::type, QKLVocPrototype::getVoc(), request, *reply);
    return CommandResult::Reply;
}

void QKLDirectorPrototype::writeAllVocabularies(const QKLMessageIterator& request, const QKLMessageIterator& reply)
{
    std::set<std::string, cmpNoCaseStr> written;
    for (const auto& plugin : m_pluginLoader.getPluginSet()) {
        if (written.insert(plugin.getVocFilename()).second)
            writePluginVocabulary(plugin, request, reply);
    }

    std::string name;
    while (const auto attached = getAttachedVoc(name, true))
        writeNamedVocabulary(name, attached, request, reply);
    writeNamedVocabulary(QKLEnv::type, QKLVocPrototype::getVoc(), request, reply);
}

}  // namespace QKL
