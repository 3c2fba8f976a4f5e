#pragma once

// Advisory locks on lock files, shared between processes and between handles
// of one process: the package store's catalog lock, batch activity locks and
// package leases, and the folder locks of the calibration and capture stores
// (folder_lock.hpp). Each lock belongs to its open handle, so two handles in
// one process conflict like two processes do, closing another handle of the
// same file leaves the lock alone, and a killed process loses its locks.
//
// Waiting. No call here blocks in the OS: a process stopped while it holds a
// lock (a debugger, Ctrl-Z, a frozen container) would otherwise stop every
// other one. Every lock of the data home waits the same way: attempts that
// never block, kLockRetry apart, until a deadline fixed when the request
// starts (LockDeadline, shared by all stages of one request); a wait that
// runs out is a refusal of kind Busy.
//
// Opening. Lock files lie in folders that others may write into (a data home
// shared by users). One is opened without following a link, and anything
// but a regular file there (a symbolic link, dangling or not; a folder; a
// FIFO; a socket; a device) is refused by name, so nothing outside the data
// home is created, opened for writing or changed through a link planted at
// a lock file's name, and no FIFO stalls the open. A regular file with more
// than one hard link is refused as a link is: its other name may be a file
// outside the data home. A process that may not write the lock
// file (another user's file, a read-only mount) opens it for reading, which
// is all a shared lock needs.
//
// Staying the lock file. A lock coordinates only with those who lock the
// same file: a lock file removed (or replaced) after it was opened leaves
// its holders locking a file that nobody else can open any more. So every
// lock taken is checked against the file at the path (the descriptor's
// fstat against a stat of the name that follows no link, through the
// folder's handle where the file was opened through one); where they
// differ, the file at the path is opened by the same rules and every lock
// of the handle taken there, the old file then closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace movra::platform {

class TreeCursor;

enum class LockMode { Shared, Exclusive };

// The sleep between two attempts of every lock wait of the data home.
inline constexpr std::chrono::milliseconds kLockRetry{5};

// When a lock request gives up: fixed once, at the request's start, and
// shared by all of its stages, so the later ones get only what the earlier
// ones left.
// Carries L2 (docs/stores.md).
class LockDeadline {
 public:
  // Now (monotonic clock) plus `wait`.
  [[nodiscard]] static LockDeadline after(std::chrono::nanoseconds wait) noexcept;
  // Whether now is at or past the deadline.
  [[nodiscard]] bool passed() const noexcept;

 private:
  explicit LockDeadline(std::chrono::steady_clock::time_point at) noexcept : at_(at) {}
  std::chrono::steady_clock::time_point at_;
};

// A refused lock file or lock.
struct LockError {
  enum class Kind : std::uint8_t {
    // Another handle holds a conflicting lock (still at the deadline, for a
    // request that waits). `error` carries the OS's would-block code.
    Busy,
    // The file system keeps no locks (ENOLCK, as a network file system
    // without its lock service answers): nothing can be coordinated here.
    Unsupported,
    // Opening found something other than a regular file at the path, or a
    // regular file with more than one hard link (`error` EMLINK), and
    // opened nothing for writing.
    NotRegularFile,
    // An exclusive lock asked of a lock file this process could open for
    // reading only (FileLock::writable() false).
    ReadOnly,
    // Any other failure of the OS; `error` names the step.
    Failed,
  };
  Kind kind = Kind::Failed;
  std::filesystem::path path;  // the lock file
  IoError error;               // the failed step ("open lock file", "lock file", ...) and its code

  [[nodiscard]] bool busy() const noexcept { return kind == Kind::Busy; }
  // Busy: "lock file {path} is held by another process"; Unsupported: "lock
  // file {path} cannot be locked, the file system keeps no locks: {os
  // text}"; NotRegularFile: "lock file {path} is a symbolic link or not a
  // regular file" ("lock file {path} has more than one hard link" for a
  // second name); ReadOnly: "lock file {path} is open for reading only:
  // {os text}"; Failed: "{context} {path}: {os text}". The OS text is
  // os_error_text of `error`.
  [[nodiscard]] std::string message() const;
};

// Runs `attempt` (one try that never blocks) until it succeeds or fails
// other than Busy; a Busy attempt is tried again kLockRetry later while
// `deadline` has not passed, and once it has, the last Busy error is the
// result. At least one attempt is made.
std::expected<void, LockError> retry_while_busy(
    const LockDeadline& deadline, const std::function<std::expected<void, LockError>()>& attempt);

// An open lock file. Movable, not copyable; closing it (destruction) drops
// its locks. Not for use by two threads at once.
// Carries L1 (docs/stores.md).
class FileLock {
 public:
  // Opens the lock file `path` for reading and writing, creating it when
  // missing with the mode the stores give their other files (0666 before
  // the creation mask: a data home shared by a group whose members' mask
  // leaves group write shares its lock files too); an existing file of any
  // content is used unchanged, never truncated. Where the process may not
  // write it (EACCES, EROFS) the file is opened for reading only and
  // writable() is false; a missing file it may not create then fails
  // (ENOENT). A link in the last component is never followed, and a file
  // with a second hard link is refused. Errors: NotRegularFile, or Failed
  // with context "open lock file" or "inspect lock file".
  // Carries L3, F5 and F7 (docs/stores.md).
  [[nodiscard]] static std::expected<FileLock, LockError> open(const std::filesystem::path& path);
  // The same for the entry `name` (one component) of the folder `folder`
  // is in, reached through the cursor's handle of it.
  // Carries L3 (docs/stores.md).
  [[nodiscard]] static std::expected<FileLock, LockError> open_in(const TreeCursor& folder,
                                                                  std::string_view name);

  // Whether the file is open for writing: only then can it be locked
  // exclusively.
  [[nodiscard]] bool writable() const noexcept { return write_refusal_ == 0; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Whether this handle made the lock file (nothing was at the path when it
  // opened it, or when it opened the file that replaced a removed one): a
  // process that locked an earlier file of that name may still be at work
  // without any lock of this one.
  // Carries F8 (docs/stores.md).
  [[nodiscard]] bool created() const noexcept { return created_; }

  // Takes (or converts to) a lock of `mode` over the whole file, one
  // attempt, on the file at the path (see "Staying the lock file"). Errors:
  // Busy (also when the file at the path keeps changing), Unsupported,
  // ReadOnly (Exclusive only, with the error that refused the open for
  // writing), Failed ("lock file"), and the opening's errors when the file
  // at the path had to be opened anew.
  std::expected<void, LockError> try_lock(LockMode mode);
  // The same, retried while busy until `deadline` (retry_while_busy).
  // Carries L2 (docs/stores.md).
  std::expected<void, LockError> lock(LockMode mode, const LockDeadline& deadline);
  // Drops the lock this handle holds; errors are ignored, as closing the
  // handle drops it in any case.
  void unlock() noexcept;

  // Locks of single bytes of the file, each apart from the others (a
  // whole-file lock covers them all): several locks of one lock file. Taking
  // one the handle holds already converts it in one step, so an exclusive
  // lock turns shared without letting another handle in between (such a
  // conversion is never busy). Errors as try_lock's.
  // Carries L3 (docs/stores.md).
  std::expected<void, LockError> try_lock_byte(LockMode mode, std::uint64_t offset);
  std::expected<void, LockError> lock_byte(LockMode mode, std::uint64_t offset, const LockDeadline& deadline);
  void unlock_byte(std::uint64_t offset) noexcept;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(std::intptr_t handle, std::filesystem::path path, int write_refusal) noexcept
      : handle_(handle), path_(std::move(path)), write_refusal_(write_refusal) {}
  struct HeldRange {
    LockMode mode;
    std::uint64_t start;
    std::uint64_t length;  // 0: to the end of the file
  };
  static std::expected<FileLock, LockError> open_at(std::intptr_t folder, std::string_view name,
                                                    std::filesystem::path path);
  std::expected<void, LockError> try_range(LockMode mode, std::uint64_t start, std::uint64_t length);
  // Whether the file open here is the one at the path.
  [[nodiscard]] bool still_at_path() const;
  // After the range was locked: when the file is no longer the one at the
  // path, every held range moves to the file there; when that fails, the
  // range just locked is dropped again and the error returned.
  std::expected<void, LockError> move_to_file_at_path(std::uint64_t start, std::uint64_t length);
  void remember(LockMode mode, std::uint64_t start, std::uint64_t length);
  void forget(std::uint64_t start, std::uint64_t length) noexcept;
  void close() noexcept;
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  int write_refusal_ = 0;      // the OS error that refused the open for writing; 0 when writable
  std::intptr_t folder_ = -1;  // the folder's handle when opened through one, else -1 (by path)
  std::string name_;           // the lock file's name in folder_, or its path
  bool created_ = false;
  std::vector<HeldRange> held_;  // what this handle has locked
};

}  // namespace movra::platform
