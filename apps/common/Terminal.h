#pragma once

#include "QKLCommon/QKLFormat.h"

#include <stdexcept>
#include <string>

namespace QKL {

/// Ends a program's work. `main` prints the text as the one line that says why.
template <class... Args>
[[noreturn]] void fail(QKLFormat<Args...> format, const Args&... arguments)
{
    throw std::runtime_error(formatText<Args...>(format, arguments...));
}

/// One line of standard input. On a terminal it prompts first, and what is typed does not show.
std::string readPassword(const std::string& user);

}  // namespace QKL
