// Errors of requests, and the code tables that give their texts.
#pragma once

#include "QKLCommon/QKLFormat.h"
#include "QKLCore/QKLWriterTraits.h"

#include <map>
#include <string>

namespace QKL {

/// In a message: `code` and `message`.
struct QKLRequestErrorData {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLRequestErrorData& error) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLRequestErrorData& error) const;
    };

    int code = 0;
    std::string text;
};

/// Per thread.
void setLastErrorData(QKLRequestErrorData error);
QKLRequestErrorData getLastErrorData();

/// From error code to a printf-style text.
using QKLErrorMap = std::map<int, const char*>;

/// Makes the codes of a table, which must never go away, known to all formatting in the process.
void addErrorMap(const QKLErrorMap& table);

/// The text of `code` from `table`, else from a registered table, else "Unknown error <code>". It never reads an
/// argument that was not passed.
void vformatError(const QKLErrorMap& table, int code, std::string* text, QKLFormatArgs arguments);

template <class... Args>
std::string formatErrorWithCode(const QKLErrorMap& table, int code, const Args&... arguments)
{
    std::string text;
    vformatError(table, code, &text, std::array<QKLFormatArg, sizeof...(Args)>{QKLFormatArg(arguments)...});
    return text;
}

}  // namespace QKL
