#pragma once

#include "QKLCore/QKLHandle.h"
#include "QKLMessage/QKLMessage.h"

namespace QKL {

/// The exit code with which an external program says that it cannot serve; its requests are answered 313.
constexpr int EXIT_PLUGIN_NOT_LOADED = 12;

/// Runs the listed operator `name` on the calling thread, as the whole work of a process that the two handles
/// connect to an agent. The configuration may be null, and stays the caller's.
///
/// 0 once the pipe has closed; -1 when there is no such operator or it could not be run.
int startOperator(const char* name, const QKLHandlePtr& in, const QKLHandlePtr& out, const QKLMessage* configuration);

}  // namespace QKL
