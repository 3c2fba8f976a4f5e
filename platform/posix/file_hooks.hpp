#pragma once

// Shared by the POSIX backend only: the points where its file steps meet the
// test seams of platform/testing/file_faults.hpp and disk_events.hpp, whose
// classes the backend defines beside the state they set.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::platform::posix {

// 0, or the errno the armed ScopedFileFault makes this call of `step` fail with.
int take_file_fault(testing::FileFaultStep step) noexcept;

// 0, or the errno the live ScopedRenameFault makes this rename fail with.
int take_rename_fault(const std::filesystem::path& from, const std::filesystem::path& to);

// Records a completed flush into the live ScopedDiskEventRecorder, when there
// is one.
void record_disk_event(testing::DiskEventKind kind, const std::filesystem::path& path);
// The flush of the open file `fd`, whose path only a recorder of every change asks for.
void record_file_flush(int fd);
// A completed rename.
void record_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a recorder of every change lives; the calls below do nothing
// otherwise, so a step may skip the work of preparing them.
[[nodiscard]] bool recording_every_change() noexcept;
// A completed change (Create, MakeDirectory, Unlink, RemoveDirectory,
// Truncate with its length in `offset`) of `path`.
void record_disk_change(testing::DiskEventKind kind, const std::filesystem::path& path,
                        std::uint64_t offset = 0);
// The same of the entry `name` of the open folder `folder`.
void record_disk_change_at(testing::DiskEventKind kind, int folder, std::string_view name);
// `bytes` written to `path` at `offset`.
void record_write(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);
// `bytes` just written to the open file `fd`, ending at its current position.
void record_write_at(int fd, std::string_view bytes);
// The open file `fd` cut or grown to `length`.
void record_truncate_at(int fd, std::uint64_t length);

}  // namespace movra::platform::posix
