#pragma once

// Reading the process environment.

#include <optional>
#include <string>
#include <string_view>

namespace movra::platform {

// The value of environment variable `name`: nullopt when it is not set,
// "" when it is set to the empty text. A name that no variable can have
// (empty, or containing '=' or a NUL byte) reads as not set.
// Safe to call from several threads, but not while another thread changes
// the environment (setenv/unsetenv are not thread-safe in the C library).
std::optional<std::string> env_var(std::string_view name);

}  // namespace movra::platform
