#include "QKLCore/QKLLibrary.h"

#include "QKLCommon/QKLLastError.h"

#include <dlfcn.h>

namespace QKL {

QKLLibrary::~QKLLibrary()
{
    if (m_mapping)
        dlclose(m_mapping);
}

bool QKLLibrary::load()
{
    if (!m_mapping)
        m_mapping = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    m_loaded = m_mapping != nullptr;
    if (!m_loaded)
        setErrorMessage("%s", dlerror());
    return m_loaded;
}

bool QKLLibrary::unload()
{
    m_loaded = false;
    return true;
}

void* QKLLibrary::getProc(const char* name) const
{
    return m_loaded ? dlsym(m_mapping, name) : nullptr;
}

}  // namespace QKL
