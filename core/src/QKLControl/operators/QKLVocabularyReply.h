#pragma once

#include "QKLEnvironment/QKLVocabulary.h"

#include <cstddef>
#include <cstdint>

namespace QKL {

/// What `copyVocabulary` answers when the entries that a request names would take more bytes than it may.
constexpr int VOCABULARY_TOO_LARGE = -6;

/// Copies below `reply` the entries that the `parameter` and `category` children of `request` name. When there
/// are none it copies the whole vocabulary, less the categories for a requester too old to know them.
/// 0, or a `VocResult`; what was copied until then stays. Each entry is read once however often it is named, and
/// with a `budget` the named entries take at most that many bytes of a binary packet, or `VOCABULARY_TOO_LARGE`.
int copyVocabulary(const QKLMessageIterator& request, QKLMessageIterator reply, const QKLVocPrototype& vocabulary,
                   std::size_t budget = SIZE_MAX);

}  // namespace QKL
