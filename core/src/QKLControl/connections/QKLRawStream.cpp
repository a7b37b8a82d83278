#include "QKLControl/connections/QKLRawStream.h"

#include "QKLConnection/QKLNamedPipe.h"

namespace QKL {

QKLRawStream::QKLRawStream() : m_streamPipe(makeRef<QKLNamedPipePrototype>()), m_proxy(makeRef<QKLPipeProxyPrototype>())
{
}

QKLRawStream::~QKLRawStream()
{
    m_proxy->stop();
    m_streamPipe->forceClose();
}

std::unique_ptr<QKLRawStream> QKLRawStream::open(const Ref<QKLEventLoopPipePrototype>& pipe)
{
    std::unique_ptr<QKLRawStream> stream(new QKLRawStream);
    QKLHandlePtr nearEnd;
    if (QKLIOPipePrototype::createPipes(nearEnd, stream->m_streamHandle) != 0)
        return nullptr;

    const auto& streamPipe = stream->m_streamPipe;
    streamPipe->attach(nearEnd, nearEnd);
    if (streamPipe->initialize(pipe->getEventLoop()) != 0 || streamPipe->accept() != 0 ||
        stream->m_proxy->start(pipe, streamPipe) != 0)
        return nullptr;
    return stream;
}

}  // namespace QKL
