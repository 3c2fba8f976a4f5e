#pragma once

// Shared by the POSIX backend only: a failed file step as the value the
// platform's file functions return, the errno read at the failing call and
// the step's context.

#include <expected>

#include "platform/fs.hpp"

namespace movra::platform::posix {

[[nodiscard]] inline std::unexpected<IoError> fail(int code, const char* context) {
  return std::unexpected(IoError{code, context});
}

}  // namespace movra::platform::posix
