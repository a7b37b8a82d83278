#pragma once

#include "QKLCommon/QKLLog.h"

/// Stops the process when an invariant of our own is broken, in every build. Never for what a peer sent.
#define QKL_ASSERT(condition) ((condition) ? void() : QKL_ABORT(#condition))

#define QKL_ABORT(text) ::QKL::abortAt(::QKL::Log2("QKLControl", __FILE__, __LINE__, __PRETTY_FUNCTION__), text)

namespace QKL {

[[noreturn]] void abortAt(const Logger& place, std::string_view text);

}  // namespace QKL
