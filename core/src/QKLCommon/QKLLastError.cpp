#include "QKLCommon/QKLLastError.h"

#include "QKLCommon/QKLWindows.h"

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
    switch (code) {
    case ServiceError::RequestTimeout:
        return "The service did not respond in time";
    case ServiceError::AlreadyRunning:
        return "The service is running already";
    case ServiceError::DoesNotExist:
        return "There is no such service";
    case ServiceError::NotActive:
        return "The service is not running";
    default:
        return std::generic_category().message(code);
    }
}

}  // namespace QKL
