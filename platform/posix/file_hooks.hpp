#pragma once

// Shared by the POSIX backend only: the points where its file steps meet the
// test seams of platform/testing/file_faults.hpp and disk_events.hpp, whose
// classes the backend defines beside the state they set.

#include <filesystem>
#include <string_view>

#include "platform/testing/file_faults.hpp"

namespace movra::platform::posix {

// 0, or the errno the armed ScopedFileFault makes this call of `step` fail with.
int take_file_fault(testing::FileFaultStep step) noexcept;

// 0, or the errno the live ScopedRenameFault makes this rename fail with.
int take_rename_fault(const std::filesystem::path& from, const std::filesystem::path& to);

// Records a completed flush or rename into the live ScopedDiskEventRecorder,
// when there is one.
void record_disk_event(std::string_view kind, const std::filesystem::path& path);

}  // namespace movra::platform::posix
