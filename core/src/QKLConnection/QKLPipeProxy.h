#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

namespace QKL {

/// Relays raw bytes both ways between two working pipes of one loop, reading no faster than the other side
/// writes. Packets posted on either pipe meanwhile wait until it stops.
///
/// When `first` ends, `second` is closed behind the last byte. When `second` ends, `first` waits for `stop`.
class QKLPipeProxyPrototype : public virtual QKLRefCounter {
public:
    ~QKLPipeProxyPrototype() override;

    /// 0, or -1 when a pipe is closed or busy with a raw transfer.
    int start(const Ref<QKLEventLoopPipePrototype>& first, const Ref<QKLEventLoopPipePrototype>& second);
    /// Relays what `second` has received by now, and returns both pipes to packets.
    void stop();

private:
    Ref<QKLEventLoopPipePrototype> m_first;
    Ref<QKLEventLoopPipePrototype> m_second;
};

}  // namespace QKL
