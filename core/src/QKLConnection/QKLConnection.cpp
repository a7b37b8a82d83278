/*
 * Decides whether a reply ends its request, from its flags and then its body.
 */
#include "QKLConnection/QKLConnection.h"

namespace QKL {

bool isFinalReply(const QKLMessage& reply)
{
    if (hasFlag(reply, Flag::More | Flag::Event))
        return false;
    const auto body = reply.root().child(Tag::Data);
    return !body || !body->contains(Tag::Progress);
}

}  // namespace QKL
