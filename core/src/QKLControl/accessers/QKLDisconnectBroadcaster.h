#pragma once

#include "QKLControl/operators/QKLOperator.h"

#include <string>

namespace QKL {

/// What an accesser needs of an owner that is a director.
class QKLDisconnectBroadcaster {
public:
    /// Sends the notice that `name` (with `sourceIndex`, that instance of it) is gone: to `target` (with
    /// `targetIndex`, that instance of it), through `accesser` when there is one; without a target, to everybody.
    virtual void broadcastDisconnect(const Ref<QKLAccesserPrototype>& accesser, const std::string& name,
                                     const std::string& sourceIndex, const std::string& target,
                                     const std::string& targetIndex, const std::string& messageID) = 0;

protected:
    ~QKLDisconnectBroadcaster() = default;
};

}  // namespace QKL
