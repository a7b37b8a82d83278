#pragma once

#include "QKLCommon/QKLProgramOptions.h"

namespace QKL {

/// The file in which an external program gets its options. Its path is the program's only argument.
///
///     <data><option><name/><value/></option>…</data>
struct QKLOptionsFileSerializer {
    /// Only the owner can read the file. 0, or -1 with errno set.
    static int write(const std::string& path, const QKLProgramOptions& options);
    /// Nothing when the file cannot be read.
    static std::optional<QKLProgramOptions> read(const std::string& path);
};

}  // namespace QKL
