// POSIX record files: O_APPEND writes straight to the descriptor.

#include "core/observability/debug/session_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace movra {

// Appends bytes to a record file through a raw descriptor, with no buffer in between. A file from
// open takes whole buffers through write until close, which marks the handle so that a second
// close does nothing. Calls interrupted by a signal are repeated in open and write; other errors
// return the saved errno with a short text.
std::uint64_t debug_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

std::expected<DebugAppendFile, platform::IoError> DebugAppendFile::open(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return DebugAppendFile(fd);
    const int error = errno;
    if (error != EINTR) return std::unexpected(platform::IoError{error, "open record file"});
  }
}

std::expected<void, platform::IoError> DebugAppendFile::write(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // May take only part: if 60 of 100 bytes go out, the next pass starts at byte 60 with 40 left.
    const ssize_t written = ::write(static_cast<int>(handle_), data, left);
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return std::unexpected(platform::IoError{error, "write record file"});
    }
    // Without this, a write that makes no progress would loop forever.
    if (written == 0) return std::unexpected(platform::IoError{EIO, "write record file"});
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

void DebugAppendFile::close() noexcept {
  if (handle_ != kClosed) {
    // Never retried: Linux releases the descriptor even when close reports EINTR.
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
  }
}

}  // namespace movra
