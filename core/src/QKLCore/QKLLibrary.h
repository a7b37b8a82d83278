#pragma once

#include "QKLCore/QKLRefCounter.h"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <string>

namespace QKL {

/// A dynamic library. Whoever may run its code holds a `QKLLibraryPtr`, the library guard: the code is unmapped
/// only when the last guard goes, even if `unload` came earlier.
class QKLLibrary : private noncopyable {
public:
    explicit QKLLibrary(std::string path) : m_path(std::move(path)) {}
    ~QKLLibrary();

    /// False, with the last error text set, when it cannot be loaded.
    bool load();
    /// From now on `getProc` finds nothing.
    bool unload();
    /// The address of an exported function, or null.
    void* getProc(const char* name) const;
    const std::string& getLibPath() const { return m_path; }

private:
    std::string m_path;
    void* m_mapping = nullptr;
    bool m_loaded = false;
};

using QKLLibraryPtr = boost::shared_ptr<QKLLibrary>;

}  // namespace QKL
