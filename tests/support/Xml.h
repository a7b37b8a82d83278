#pragma once

#include "QKLCommon/QKLLastError.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <stdexcept>
#include <string>

namespace QKL::Test {

/// The message of a `<packet>` in the text form.
inline QKLMessageHolder fromXml(const std::string& packet)
{
    QKLMessageHolder message(QKLMsgFactory::createNew(packet.c_str(), packet.size() + 1));
    if (!message)
        throw std::invalid_argument(getErrorMessage() + ": " + packet);
    return message;
}

/// The text form, on one line and with nothing masked.
inline std::string toXml(const QKLMessage& message)
{
    std::string packet;
    message.serialize(packet, WireForm::Text);
    packet.pop_back();
    return packet;
}

/// The value at an absolute path, or "(missing)".
inline std::string valueAt(const QKLMessage& message, const std::string& path)
{
    return std::string(message.root().value(path).value_or("(missing)"));
}

}  // namespace QKL::Test
