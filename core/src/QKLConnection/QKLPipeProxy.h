#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"

#include <functional>

namespace QKL {

/// Relays raw bytes both ways between two working pipes of one loop, reading no faster than the other side
/// writes. Packets posted on either pipe meanwhile wait until it stops.
class QKLPipeProxyPrototype : public virtual QKLRefCounter {
public:
    /// 0, or -1 when a pipe is closed or already in a raw read.
    int start(const Ref<QKLEventLoopPipePrototype>& first, const Ref<QKLEventLoopPipePrototype>& second);
    /// Relays what `second` has received by now, and returns both pipes to packets.
    void stop();
};

}  // namespace QKL
