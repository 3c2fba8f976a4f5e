#pragma once
// The few operating-system calls of a debug trace session that the platform
// layer does not offer: the process identifier, and record files opened for
// appending. One implementation file per OS (posix/, windows/).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/fs.hpp"

namespace movra {

// The decimal process identifier of session names and manifests.
[[nodiscard]] std::uint64_t debug_process_id() noexcept;

// A record file opened for appending, created when missing. Writes go
// straight to the OS (no user-space buffering) and are never flushed to the
// device. Movable, not copyable; closed when destroyed.
class DebugAppendFile {
 public:
  // Context "open record file" on failure.
  [[nodiscard]] static std::expected<DebugAppendFile, platform::IoError> open(const std::filesystem::path& path);

  // Writes all of `bytes`; context "write record file" on failure.
  std::expected<void, platform::IoError> write(std::string_view bytes);

  DebugAppendFile(DebugAppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  DebugAppendFile& operator=(DebugAppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  DebugAppendFile(const DebugAppendFile&) = delete;
  DebugAppendFile& operator=(const DebugAppendFile&) = delete;
  ~DebugAppendFile() { close(); }

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit DebugAppendFile(std::intptr_t handle) noexcept : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = kClosed;
};

}  // namespace movra
