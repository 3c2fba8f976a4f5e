// The diagnostic form of a configuration refusal.

#include "core/errors/config_error.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

std::string ConfigError::diagnostic() const {
  return diag::record("ConfigError", {{"message", diag::text(message_)}});
}

}  // namespace movra
