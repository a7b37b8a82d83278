/*
 * Stores a GUID as the text of a message element and reads it back.
 */
#include "QKLCore/QKLGUID.h"
#include "QKLMessage/QKLMessageIterator.h"

namespace QKL {

int QKLGUID::Writer::operator()(QKLMessageIterator& at, const QKLGUID& value) const
{
    return at.setString(value.toString());
}

int QKLGUID::Reader::operator()(const QKLMessageIterator& at, QKLGUID& value) const
{
    const std::string_view text = *at.value();
    const QKLGUID read(text);
    // An invalid GUID passes only when the text is exactly how it prints itself; otherwise value
    // stays untouched.
    if (!read.isValid() && text != read.toString())
        return -1;
    value = read;
    return 0;
}

}  // namespace QKL
