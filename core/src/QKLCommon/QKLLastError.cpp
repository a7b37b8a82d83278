#include "QKLCommon/QKLLastError.h"

#include <cerrno>
#include <system_error>

namespace QKL {
namespace {

thread_local std::string lastErrorText;

}  // namespace

void setErrorText(std::string text)
{
    lastErrorText = std::move(text);
}

std::string getErrorMessage()
{
    return lastErrorText;
}

int GetLastError()
{
    return errno;
}

void SetLastError(int code)
{
    errno = code;
}

std::string formatWin32Error(int code)
{
    return std::generic_category().message(code);
}

}  // namespace QKL
