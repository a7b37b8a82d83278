#include "QKLControl/director/QKLPlugin.h"

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/plugins/QKLPluginFactory.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>

namespace QKL {
namespace {

constexpr int UNLOAD_PAUSES = 20;
constexpr std::chrono::seconds UNLOAD_PAUSE{1};

}  // namespace

QKLPlugin::QKLPlugin(QKLLibraryPtr library) : m_library(std::move(library))
{
    if (m_library)
        setName();
}

QKLPlugin::QKLPlugin(const std::string& libraryPath, const char* name)
    : QKLPlugin(boost::make_shared<QKLLibrary>(libraryPath))
{
    if (name)
        m_name = name;
}

void QKLPlugin::setName()
{
    m_name = boost::filesystem::path(m_library->getLibPath()).stem().string();
}

std::string QKLPlugin::companion(std::string_view suffix) const
{
    const std::string& path = m_library->getLibPath();
    return path.substr(0, path.size() - std::min(path.size(), LIBRARY_SUFFIX.size())).append(suffix);
}

bool QKLPlugin::init(const Ref<QKLDirectorPrototype>& director, const QKLPluginParams* parameters)
{
    const bool isTyped = parameters && !parameters->type.empty();
    if (!(isTyped ? makeFactory(*parameters) : loadLibrary())) {
        QKL_LOG(Error, "Initialize %s was failed with error: %s", m_name, getErrorMessage());
        return false;
    }

    if (director) {
        director->addOperators(&m_operatorNames, m_library);
        director->loadOpsConf(getCfgFilename(), m_operatorNames, QKLDirectorPrototype::ADD_SECTIONS);
    }
    QKL_LOG(Info, "%s plugin was successfully loaded", m_name);
    return true;
}

bool QKLPlugin::loadLibrary()
{
    if (!m_library->load())
        return false;
    const auto initialize = reinterpret_cast<int (*)()>(m_library->getProc("initQKLPlugIn"));
    if (initialize && initialize() == 0)
        return true;
    setErrorMessage("can't initialize %s", m_library->getLibPath());
    return false;
}

bool QKLPlugin::makeFactory(const QKLPluginParams& parameters)
{
    const QKLPluginFactory& types = getPluginFactory();
    if (!types.knows(parameters.type)) {
        setErrorMessage("can't initialize %s, unknown plugin type '%s'", m_library->getLibPath(), parameters.type);
        return false;
    }
    m_factory = types.create(parameters.type, m_name, parameters);
    return m_factory != nullptr;
}

bool QKLPlugin::isInUse() const
{
    // What ended threads have left to this thread would count, however long it waited.
    dropHandedOverHolds();
    return m_library.use_count() > 1;
}

bool QKLPlugin::fini(const Ref<QKLDirectorPrototype>& director, bool force)
{
    if (director) {
        const auto operators = std::exchange(m_operatorNames, {});
        director->delOperators(operators);
        director->loadOpsConf(getCfgFilename(), operators, QKLDirectorPrototype::REMOVE_SECTIONS);
    }
    if (m_factory)
        return true;

    if (const auto finish = reinterpret_cast<int (*)()>(m_library->getProc("finiQKLPlugIn")))
        finish();
    for (int pauses = 0; !force && isInUse() && pauses < UNLOAD_PAUSES; ++pauses)
        QKLClock::sleepFor(UNLOAD_PAUSE);

    if (isInUse()) {
        if (!force) {
            QKL_LOG(Error, "Plugin %s is locked and cannot be correctly unloaded", m_library->getLibPath());
            return false;
        }
        QKL_LOG(Info, "Plugin %s forcibly unloaded", m_library->getLibPath());
    }
    return m_library->unload();
}

}  // namespace QKL
