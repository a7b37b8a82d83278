#pragma once

#include "QKLCore/QKLWriterTraits.h"

#include <string>

namespace QKL {

/// How a vocabulary file declares a plug-in. The type tag of the element picks this record or one derived from it.
struct QKLPluginParams {
    struct Writer : QKLWriterTraits {
        static const char* getStrTypeID() { return "plugin_paramsType"; }
        int operator()(QKLMessageIterator&, const QKLPluginParams&) const { return 0; }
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

}  // namespace QKL
