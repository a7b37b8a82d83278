// What the director does for plug-ins: it lists them, loads and unloads single ones, and keeps the sections of
// their operators in the configuration.
#include "QKLCommon/QKLLastError.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {
namespace {

// Answers the commands that list, load and unload plug-ins, and adds or removes the configuration
// sections of their operators. loadPlugin and unloadPlugin only supply an action; forEachLibrary
// walks the names in the request, runs the action on them and turns the result into an ok, an
// error or a hand-over upstream. loadOpsConf edits a copy of m_configuration and submits it
// through configuration().
constexpr std::string_view LIBRARY_ELEMENT = "library";

/// Says whether there was anything to add. A section that the agent has already is its owner's, and stays.
bool addSections(QKLMessageIterator agent, const QKLMessageIterator& plugin, const std::vector<std::string>& operators,
                 const std::string& file)
{
    bool changed = false;
    for (const auto& name : operators) {
        const auto section = plugin.child(name);
        if (!section)
            continue;
        // This also catches a name that is listed twice: the first pass appends the section, the
        // second finds it and only logs.
        if (agent.contains(name)) {
            QKL_LOG(Warning, "loadPluginConf for library '%s': config section for operator '%s' already exist", file,
                    name);
            continue;
        }
        agent.appendCopy(*section);
        changed = true;
    }
    return changed;
}

// True for any non-empty list, even when none of the sections was there, so the caller then
// submits the configuration again.
bool removeSections(QKLMessageIterator agent, const std::vector<std::string>& operators)
{
    for (const auto& name : operators)
        agent.removeChild(name);
    return !operators.empty();
}

}  // namespace

int QKLDirectorPrototype::getPlugins(QKLMessageIterator*, QKLMessageIterator* reply, const Accesser&)
{
    if (!permit(Right::Inspect, reply))
        return CommandResult::Reply;
    for (const auto& plugin : m_pluginLoader.getPluginSet())
        reply->append(Tag::Plugin).append(Tag::Name, plugin.getName());
    return CommandResult::Reply;
}

// Returns 0 when nothing has to change, -1 when a data section is missing, else the result of
// readConfigFile or configuration(). Any mode but ADD_SECTIONS removes, and then the file name
// serves only for the log.
int QKLDirectorPrototype::loadOpsConf(const std::string& file, const std::vector<std::string>& operators, int mode)
{
    // Unloading the plug-ins at the end must not take their sections out of the file.
    if (m_stopping)
        return 0;
    // Stays null when removing; the merge below picks its branch by that.
    QKLMessageHolder offered;
    if (mode == ADD_SECTIONS) {
        if (const int result = readConfigFile(file, offered); result != 0)
            return result;
        if (!offered->root().contains(Tag::Data)) {
            QKL_LOG(Error, "loadPluginConf for library '%s': <data> is absent", file);
            return -1;
        }
    }
    if (!m_configuration || !m_configuration->root().contains(Tag::Data)) {
        QKL_LOG(Error, "loadPluginConf for library '%s': couldn't load configuration", file);
        return -1;
    }

    const auto merged = copyOf(*m_configuration);
    const bool changed = offered ? addSections(merged->body(), offered->body(), operators, file)
                                 : removeSections(merged->body(), operators);
    if (!changed)
        return 0;

    merged->setOrigin(m_id);
    merged->setVersion(Version::Current);
    // Request and reply are both the root of this one packet, so an error that configuration()
    // adds to the reply is found there afterwards.
    const auto scratch = makePacket();
    auto request = scratch->root();
    auto reply = scratch->root();
    const int result = configuration(&request, &reply, merged.get(), nullptr);
    if (const auto error = scratch->root().get<QKLRequestErrorData>(Tag::Error))
        QKL_LOG(Error, "loadPluginConf for library '%s': %s", file, error->text);
    return result;
}

int QKLDirectorPrototype::loadPlugin(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser)
{
    return forEachLibrary(request, reply, accesser, [this](const std::string& library) {
        if (!m_pluginLoader.loadPlugin(library, nullptr, nullptr))
            return false;
        QKL_LOG(Info, "Library %s is loaded", library);
        return true;
    });
}

int QKLDirectorPrototype::unloadPlugin(QKLMessageIterator* request, QKLMessageIterator* reply, const Accesser& accesser)
{
    return forEachLibrary(request, reply, accesser, [this](const std::string& library) {
        if (!m_pluginLoader.unloadPlugin(library))
            return false;
        QKL_LOG(Info, "Library unloaded: %s", library);
        return true;
    });
}

// Suppose a, b and c are named and b fails. If m_Accesser is set and the sender is not upstream,
// the loop ends at b with Upstream and c is not tried; otherwise the reply holds ok,
// InvalidLibrary, ok.
int QKLDirectorPrototype::forEachLibrary(QKLMessageIterator* request, QKLMessageIterator* reply,
                                         const Accesser& accesser,
                                         const std::function<bool(const std::string&)>& action)
{
    if (!request->contains(LIBRARY_ELEMENT))
        return refuse(reply, ErrorCode::InvalidPacket, "library is absent");

    for (const auto& library : request->values(LIBRARY_ELEMENT)) {
        // An empty name ends the walk, but the libraries before it have already been acted on.
        if (library.empty())
            return refuse(reply, ErrorCode::InvalidPacket, "library is absent");
        if (action(library))
            addOk(reply);
        else if (m_Accesser && !isUpstream(accesser))
            return CommandResult::Upstream;
        else
            refuse(reply, ErrorCode::InvalidLibrary, library, getErrorMessage());
    }
    return CommandResult::Reply;
}

}  // namespace QKL
