#pragma once

#include "QKLConnection/QKLPipeProxy.h"

#include <memory>

namespace QKL {

/// A working pipe of any kind, relayed to a plain handle that another process can be given.
class QKLRawStream : private noncopyable {
public:
    /// Null, with errno and the last error text set, when the pipe is closed or busy with a file.
    static std::unique_ptr<QKLRawStream> open(const Ref<QKLEventLoopPipePrototype>& pipe);
    /// Passes on what has been written to the handle by now, and returns the pipe to packets.
    ~QKLRawStream();

    const QKLHandlePtr& handle() const { return m_streamHandle; }

private:
    QKLRawStream();

    QKLHandlePtr m_streamHandle;
    const Ref<QKLEventLoopPipePrototype> m_streamPipe;  ///< on the other end of `m_streamHandle`
    const Ref<QKLPipeProxyPrototype> m_proxy;
};

}  // namespace QKL
