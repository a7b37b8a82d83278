#include "QKLCommon/QKLAssert.h"

#include <cstdlib>

namespace QKL {

void abortAt(const Logger& place, std::string_view text)
{
    place.put(LogLevel::Error, formatText("[%s] Assertion failed: %s", qualifiedName(place.function), text));
    std::abort();
}

}  // namespace QKL
