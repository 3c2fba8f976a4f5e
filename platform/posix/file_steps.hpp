#pragma once

// Shared by the POSIX backend only: the steps its file calls all take the
// same way, each written once. What an entry is, a file opened (for reading,
// or for a lock), a buffer written whole and a file flushed.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/own_folders.hpp"
#include "platform/testing/disk_events.hpp"

namespace movra::platform::posix {

// The descriptor a handle of this backend is: the platform's headers keep
// every handle as a std::intptr_t, which a Windows HANDLE fits too.
[[nodiscard]] inline int fd_of(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

// The status of `name` relative to the open folder `folder` (AT_FDCWD:
// `name` is a path) by the link rule `links`, into `info`: 0, or the errno.
[[nodiscard]] int status_at(int folder, const char* name, LinkRule links, struct stat& info) noexcept;

// What is at `name` relative to the open folder `folder` (AT_FDCWD: `name`
// is a path), by the link rule `links`: nullopt when nothing is there
// (ENOENT). Context `context`.
[[nodiscard]] std::expected<std::optional<EntryKind>, IoError> kind_at(int folder, const char* name,
                                                                       LinkRule links, const char* context);

struct OpenedFile {
  int fd = -1;
  struct stat info {};
};

// Opens `name` relative to the open folder `folder` (AT_FDCWD: `name` is a
// path) with `access` (O_RDONLY, or O_RDWR | O_CREAT with mode kFileMode),
// then reads what it opened from the descriptor. A link in the last
// component is followed only by LinkRule::Follow (ELOOP otherwise); the open
// never waits for a FIFO's other end (O_NONBLOCK, which a regular file
// ignores), never takes a terminal as the controlling one and is closed on
// exec. Contexts "open file" and "inspect file"; the descriptor is closed on
// a failure.
[[nodiscard]] std::expected<OpenedFile, IoError> open_file_at(int folder, const char* name, int access,
                                                              LinkRule links);
// The same for reading, refusing anything but a regular file once open: a
// folder with EISDIR, a FIFO, socket or device with EINVAL (context "open
// file").
[[nodiscard]] std::expected<OpenedFile, IoError> open_regular_file_at(int folder, const char* name,
                                                                      LinkRule links);

// Reads the open `fd` from its position to its end into `buffer`, handing
// each filled part to `on_chunk` before the next read (EINTR retried).
// Context "read file".
[[nodiscard]] std::expected<void, IoError> read_chunks(
    int fd, std::span<std::byte> buffer, const std::function<void(std::span<const std::byte>)>& on_chunk);
// The same, appended to `out`.
[[nodiscard]] std::expected<void, IoError> read_to_end(int fd, std::string& out);

// Writes all of `bytes` to `fd`, short writes continued and EINTR retried:
// 0, or the errno of the failing write (EIO for one that took nothing, which
// would loop for ever). `written` counts the bytes that reached the file.
// No fault of the test seams strikes here: each caller takes its own.
[[nodiscard]] int write_fully(int fd, std::string_view bytes, std::size_t& written) noexcept;

// Forces what the open `fd` holds to disk (a file's content, a folder's
// entries), where the Sync fault of testing::ScopedFileFault strikes, and
// records the flush as `kind` (FileFlush or DirectoryFlush): under `path`
// where the caller knows it, else under the descriptor's. Context `context`.
[[nodiscard]] std::expected<void, IoError> flush_handle(
    int fd, const char* context, testing::DiskEventKind kind = testing::DiskEventKind::FileFlush,
    const std::filesystem::path* path = nullptr);

}  // namespace movra::platform::posix
