// The diagnostic form of a device runtime failure, with its cause.

#include "core/errors/device_runtime_error.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

std::string DeviceRuntimeError::diagnostic() const {
  const std::string source = source_ ? diag::tuple("Some", source_->diagnostic()) : std::string("None");
  return diag::record("DeviceRuntimeError", {{"message", diag::text(message_)}, {"source", source}});
}

}  // namespace movra
