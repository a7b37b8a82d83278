#pragma once

#include "QKLConnection/QKLEventLoop.h"

#include <cstdint>
#include <string>

namespace QKL {

/// Tells whether entries of a folder may have gone, so that whoever needs one to exist looks at the disk only then.
/// The kernel reports removals and renames to the loop, and they count from the moment the loop has seen them.
class QKLFolderWatch : public virtual QKLRefCounter {
public:
    /// The watch of `folder` on `loop`, shared by all who ask on its thread. Null when the kernel will not watch it.
    static Ref<QKLFolderWatch> of(const Ref<QKLEventLoopPrototype>& loop, const std::string& folder);
    ~QKLFolderWatch() override;

    /// Grows each time entries may have gone; after a failure of the watch it grows on every call. Loop thread.
    std::uint64_t changes();

private:
    class Worker;

    QKLFolderWatch();

    const std::unique_ptr<Worker> m_worker;
};

}  // namespace QKL
