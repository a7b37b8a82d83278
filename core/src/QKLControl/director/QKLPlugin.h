#pragma once

#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLCore/QKLLibrary.h"

#include <string>
#include <vector>

namespace QKL {

class QKLDirectorPrototype;
struct QKLPluginParams;

/// One plug-in: a library whose operator factories list themselves while it loads, or a declaration of a type
/// whose factory the agent makes itself. Copies share the library and the factory.
///
/// A library exports `int initQKLPlugIn()`, which answers 0, and may export `int finiQKLPlugIn()`.
class QKLPlugin {
public:
    static constexpr std::string_view LIBRARY_SUFFIX = ".dll";
    static constexpr std::string_view CONFIGURATION_SUFFIX = ".conf";
    static constexpr std::string_view VOCABULARY_SUFFIX = ".voc";

    /// Without a name, a plug-in is named after its library's file.
    explicit QKLPlugin(QKLLibraryPtr library);
    QKLPlugin(const std::string& libraryPath, const char* name);

    const std::string& getName() const { return m_name; }
    operator const std::string&() const { return m_name; }
    bool operator<(const QKLPlugin& other) const { return m_name < other.m_name; }

    // The files that may lie beside the library.
    std::string getCfgFilename() const { return companion(CONFIGURATION_SUFFIX); }
    std::string getVocFilename() const { return companion(VOCABULARY_SUFFIX); }

    /// Loads the plug-in and gives its operators and their configuration to the director. Either argument may be
    /// null. False with the last error text set.
    bool init(const Ref<QKLDirectorPrototype>& director, const QKLPluginParams* parameters);
    /// Takes them away again and unloads the library. While it is in use this waits for up to 20 seconds and then
    /// fails; with `force` it goes on at once, and the code stays mapped until its last user is done.
    bool fini(const Ref<QKLDirectorPrototype>& director, bool force);
    /// Whether an accesser or an operator's thread holds the library. Call it on the thread that loads libraries.
    bool isInUse() const;

private:
    void setName();
    std::string companion(std::string_view suffix) const;
    bool loadLibrary();
    bool makeFactory(const QKLPluginParams& parameters);

    std::string m_name;
    std::vector<std::string> m_operatorNames;
    QKLLibraryPtr m_library;      ///< a typed plug-in never loads it
    Ref<QKLOpFactory> m_factory;  ///< only of a typed plug-in
};

}  // namespace QKL
