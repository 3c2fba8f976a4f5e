#pragma once

// Whole-file advisory locks shared between processes and between handles of
// one process: the package store's catalog lock, batch activity locks and
// package leases. Each lock belongs to its open handle, so two handles in one
// process conflict like two processes do, closing another handle of the
// same file leaves the lock alone, and a killed process loses its locks.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/fs.hpp"

namespace movra::platform {

enum class LockMode { Shared, Exclusive };

// A refused lock: `busy` when another handle holds a conflicting lock (the
// error then carries the OS's would-block code), otherwise a real failure.
struct LockError {
  bool busy = false;
  IoError error;
};

// An open lock file. Movable, not copyable; closing it (destruction) drops
// its lock. Not for use by two threads at once.
class FileLock {
 public:
  // Opens `path` for reading and writing, creating it when missing; an
  // existing file of any content is used unchanged, never truncated.
  // Context "open lock file".
  [[nodiscard]] static std::expected<FileLock, IoError> open(const std::filesystem::path& path);

  // Takes (or converts to) a lock of `mode` over the whole file without
  // waiting. Context "lock file".
  std::expected<void, LockError> try_lock(LockMode mode);
  // Drops the lock this handle holds; errors are ignored, as closing the
  // handle drops it in any case.
  void unlock() noexcept;

  // Locks of single bytes of the file, each apart from the others (a
  // whole-file lock covers them all): several locks of one lock file. Taking
  // one the handle holds already converts it in one step, so an exclusive
  // lock turns shared without letting another handle in between.
  // Waits until the lock of `mode` on the byte at `offset` is held. Context
  // "lock file".
  std::expected<void, IoError> wait_lock_byte(LockMode mode, std::uint64_t offset);
  // The same without waiting; `busy` when another handle holds a conflicting
  // lock on that byte.
  std::expected<void, LockError> try_lock_byte(LockMode mode, std::uint64_t offset);
  void unlock_byte(std::uint64_t offset) noexcept;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
  void close() noexcept;
  std::intptr_t handle_ = -1;
};

}  // namespace movra::platform
