// Windows record files: FILE_APPEND_DATA handles shared for read, write and
// delete, so readers of a live session never block the writer.

#include "core/observability/debug/session_io.hpp"

#include <windows.h>

namespace movra {

// Opens a record file for appending, writes whole buffers to it and closes it; the Win32 handle is
// kept as an integer, with kClosed marking that none is held.
std::uint64_t debug_process_id() noexcept { return static_cast<std::uint64_t>(::GetCurrentProcessId()); }

std::expected<DebugAppendFile, platform::IoError> DebugAppendFile::open(const std::filesystem::path& path) {
  // Append access without FILE_WRITE_DATA puts each write at the current end of file; OPEN_ALWAYS
  // keeps existing contents.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(platform::IoError{static_cast<int>(::GetLastError()), "open record file"});
  }
  return DebugAppendFile(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<void, platform::IoError> DebugAppendFile::write(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &written, nullptr)) {
      // Bytes from earlier chunks stay in the file.
      return std::unexpected(platform::IoError{static_cast<int>(::GetLastError()), "write record file"});
    }
    data += written;
    left -= written;
  }
  return {};
}

void DebugAppendFile::close() noexcept {
  if (handle_ != kClosed) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Makes a repeated close do nothing.
    handle_ = kClosed;
  }
}

}  // namespace movra
