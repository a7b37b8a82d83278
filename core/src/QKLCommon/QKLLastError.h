// Why the calling thread's last operation failed: a text for people and the system's error number.
#pragma once

#include "QKLCommon/QKLFormat.h"

#include <string>

namespace QKL {

void setErrorText(std::string text);
std::string getErrorMessage();

template <class... Args>
void setErrorMessage(QKLFormat<Args...> format, const Args&... arguments)
{
    setErrorText(formatText<Args...>(format, arguments...));
}

/// The system's last error, which here is errno.
int GetLastError();
void SetLastError(int code);
std::string formatWin32Error(int code);

}  // namespace QKL
