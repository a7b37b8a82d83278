#pragma once

namespace QKL {

/// The name of an agent's director: the target of system commands, and a section of the configuration.
constexpr const char* DIRECTOR_ID = "director";

}  // namespace QKL
