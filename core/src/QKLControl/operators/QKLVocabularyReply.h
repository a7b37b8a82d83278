#pragma once

#include "QKLEnvironment/QKLVocabulary.h"

namespace QKL {

/// Copies below `reply` the entries that the `parameter` and `category` children of `request` name. When there
/// are none it copies the whole vocabulary, less the categories for a requester too old to know them.
/// 0, or a `VocResult`; what was copied until then stays.
int copyVocabulary(const QKLMessageIterator& request, QKLMessageIterator reply, const QKLVocPrototype& vocabulary);

}  // namespace QKL
