#pragma once

// Shared by the POSIX backend only: the points where its file steps meet the
// test seams of platform/testing/file_faults.hpp, whose classes the backend
// defines beside the state they set.

#include "platform/testing/file_faults.hpp"

namespace movra::platform::posix {

// 0, or the errno the armed ScopedFileFault makes this call of `step` fail with.
int take_file_fault(testing::FileFaultStep step) noexcept;

}  // namespace movra::platform::posix
