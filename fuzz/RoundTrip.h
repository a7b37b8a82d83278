// What must hold for any bytes that arrive on a pipe.
#pragma once

#include "QKLCommon/QKLAssert.h"
#include "QKLMessage/QKLPacketScanner.h"
#include "QKLMessage/QKLPackets.h"

#include <string>
#include <string_view>

namespace QKL::Fuzz {

inline QKLMessageHolder read(std::string_view bytes)
{
    return QKLMessageHolder(QKLMsgFactory::createNew(bytes.data(), bytes.size()));
}

inline std::string written(const QKLMessage& message, WireForm form)
{
    std::string bytes;
    message.serialize(bytes, form);
    return bytes;
}

inline void checkSameChildren(const QKLMessageIterator& original, const QKLMessageIterator& copy)
{
    auto position = copy.children().begin();
    for (const QKLMessageIterator expected : original.children()) {
        QKL_ASSERT(position != copy.children().end());
        const QKLMessageIterator found = *position;
        QKL_ASSERT(found.name() == expected.name() && found.value() == expected.value());
        QKL_ASSERT(found.namespaceName() == expected.namespaceName() && found.typeName() == expected.typeName());
        checkSameChildren(expected, found);
        ++position;
    }
    QKL_ASSERT(position == copy.children().end());
}

inline void checkSplittingChangesNothing(std::string_view bytes)
{
    QKLPacketScanner whole, split;
    auto result = QKLPacketScanner::Result::Incomplete;
    for (std::size_t size = 1; size <= bytes.size() && result == QKLPacketScanner::Result::Incomplete; ++size)
        result = split.scan(bytes.substr(0, size), MAX_PACKET_SIZE);
    QKL_ASSERT(result == whole.scan(bytes, MAX_PACKET_SIZE));
    QKL_ASSERT(result != QKLPacketScanner::Result::Complete || split.length() == whole.length());
}

/// The bytes are refused, or give a message that survives writing and reading back in both forms.
inline void checkPacket(std::string_view bytes)
{
    checkSplittingChangesNothing(bytes);
    const QKLMessageHolder message = read(bytes);
    if (!message)
        return;

    // Writing reserves this bound, and a message read from a pipe is as dense as any.
    QKL_ASSERT(message->binarySizeBound() >= message->binarySize());
    for (const WireForm form : {WireForm::Binary, WireForm::Text}) {
        const QKLMessageHolder copy = read(written(*copyOf(*message), form));
        QKL_ASSERT(copy && copy->id() == message->id());
        QKL_ASSERT(written(*copy, WireForm::Text) == written(*message, WireForm::Text));
        checkSameChildren(message->root(), copy->root());
    }
    QKL_ASSERT(read(written(*makeReply(*message, "sender"), WireForm::Binary)));
}

}  // namespace QKL::Fuzz
