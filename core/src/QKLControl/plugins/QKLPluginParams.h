#pragma once

#include "QKLCore/QKLWriterTraits.h"

#include <string>
#include <vector>

namespace QKL {

/// How a vocabulary file declares a plug-in. The type tag of the element picks this record or one derived from it.
struct QKLPluginParams {
    struct Writer : QKLWriterTraits {
        static const char* getStrTypeID() { return "plugin_paramsType"; }
        int operator()(QKLMessageIterator& at, const QKLPluginParams& parameters) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLPluginParams& parameters) const;
    };

    QKLPluginParams() = default;
    QKLPluginParams(const QKLPluginParams&) = default;
    QKLPluginParams& operator=(const QKLPluginParams&) = default;
    virtual ~QKLPluginParams() = default;

    std::string type;  ///< empty for a library
};

/// A plug-in whose operator is an external program:
///
///     <params type="plugin_params_externType">
///       <type>extern</type>  <path/>  <arguments><argument/>…</arguments>
///       <environment><variable><name/><value/></variable>…</environment>
///     </params>
struct QKLPluginParamsExtern : QKLPluginParams {
    struct Writer : QKLWriterTraits {
        static const char* getStrTypeID() { return "plugin_params_externType"; }
        int operator()(QKLMessageIterator& at, const QKLPluginParamsExtern& parameters) const;
    };
    /// Without a program nothing else is read. A variable without a name ends the environment.
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLPluginParamsExtern& parameters) const;
    };

    std::vector<std::string> arguments;    ///< the program first
    std::vector<std::string> environment;  ///< NAME=VALUE
};

}  // namespace QKL
