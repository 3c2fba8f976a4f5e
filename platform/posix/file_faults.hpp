#pragma once

// Shared by the POSIX backend only: where ScopedFileFault strikes.

#include "platform/fs.hpp"

namespace movra::platform::posix {

// 0, or the errno the armed fault makes this call of `step` fail with.
int take_file_fault(FileFaultStep step) noexcept;

}  // namespace movra::platform::posix
