// Environment lookups for the POSIX backend.

#include "platform/env.hpp"

#include <cstdlib>

namespace movra::platform {

std::optional<std::string> env_var(std::string_view name) {
  // getenv would match "A=B" against a variable "A" whose value starts
  // with "B=": such names cannot be variables, so they are never found.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) {
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace movra::platform
