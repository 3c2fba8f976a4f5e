// Lock files for the POSIX backend: opened without following a link, locked
// per handle by the system's own lock of an open handle (set_handle_lock of
// system_calls.hpp), never by a wait in the OS, which has no bound
// (file_lock.hpp).

#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/foreign_trees.hpp"
#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::platform {
namespace {

// The live testing::ScopedLockRefusal's filter (a member of that object,
// which outlives its use here) and the number of live
// testing::ScopedReadOnlyLockFiles objects.
std::atomic<const std::function<bool(const std::filesystem::path&)>*> g_refused_locks{nullptr};
std::atomic<int> g_read_only_lock_files{0};

bool locks_refused(const std::filesystem::path& path) {
  const auto* refused = g_refused_locks.load(std::memory_order_acquire);
  return refused != nullptr && (!*refused || (*refused)(path));
}

// The lock file opened for writing, created when missing, unless a
// testing::ScopedReadOnlyLockFiles says this process may not write it.
std::expected<posix::OpenedFile, IoError> open_for_writing(int dir, const char* name) {
  if (g_read_only_lock_files.load(std::memory_order_acquire) > 0) return posix::fail(EACCES, "open file");
  return posix::open_file_at(dir, name, O_RDWR | O_CREAT, LinkRule::NoFollow);
}

short lock_type(LockMode mode) { return mode == LockMode::Shared ? F_RDLCK : F_WRLCK; }

LockError lock_error(LockError::Kind kind, const std::filesystem::path& path, int code, const char* context) {
  return LockError{kind, path, IoError{code, context}};
}

LockError::Kind kind_of_lock_failure(int code) {
  if (code == EAGAIN || code == EACCES) return LockError::Kind::Busy;
  if (code == ENOLCK) return LockError::Kind::Unsupported;
  return LockError::Kind::Failed;
}

// Whether something other than a regular file is at `name` (a link itself,
// not its target).
bool other_than_regular_file(int folder, const char* name) {
  const auto kind = posix::kind_at(folder, name, LinkRule::NoFollow, "inspect lock file");
  return kind && *kind && **kind != EntryKind::File;
}

}  // namespace

std::expected<FileLock, LockError> FileLock::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.native(), path);
}

std::expected<FileLock, LockError> FileLock::open_in(const TreeCursor& folder, std::string_view name) {
  std::filesystem::path path = folder.path() / std::string(name);
  if (!posix::is_single_component(name))
    return std::unexpected(lock_error(LockError::Kind::Failed, path, EINVAL, "open lock file"));
  return open_at(folder.handle_, name, std::move(path));
}

std::expected<FileLock, LockError> FileLock::open_at(std::intptr_t folder, std::string_view name,
                                                     std::filesystem::path path) {
  const int dir = posix::fd_of(folder);
  const std::string file(name);
  // Looked at first so that nothing but a regular file is ever opened; the
  // check after the open catches an entry swapped in between.
  if (other_than_regular_file(dir, file.c_str()))
    return std::unexpected(lock_error(LockError::Kind::NotRegularFile, path, EINVAL, "open lock file"));
  // A FIFO put there in between does not stall the open (open_file_at).
  int write_refusal = 0;
  auto opened = open_for_writing(dir, file.c_str());
  if (!opened && (opened.error().code == EACCES || opened.error().code == EROFS)) {
    // A shared lock needs no more than reading.
    write_refusal = opened.error().code;
    opened = posix::open_file_at(dir, file.c_str(), O_RDONLY, LinkRule::NoFollow);
  }
  if (!opened) {
    if (opened.error().context == "inspect file")
      return std::unexpected(
          lock_error(LockError::Kind::Failed, path, opened.error().code, "inspect lock file"));
    // A link (ELOOP), a folder (EISDIR) or a socket (ENXIO) put there since
    // the first look is named for what it is.
    const LockError::Kind kind = other_than_regular_file(dir, file.c_str()) ? LockError::Kind::NotRegularFile
                                                                            : LockError::Kind::Failed;
    return std::unexpected(lock_error(kind, path, opened.error().code, "open lock file"));
  }
  if (!S_ISREG(opened->info.st_mode)) {
    posix::close_fd(opened->fd);
    return std::unexpected(lock_error(LockError::Kind::NotRegularFile, path, EINVAL, "open lock file"));
  }
  if (write_refusal == 0) posix::record_disk_change(testing::DiskEventKind::Create, path);
  return FileLock(opened->fd, std::move(path), write_refusal);
}

std::expected<void, LockError> FileLock::try_range(LockMode mode, std::uint64_t start, std::uint64_t length) {
  if (mode == LockMode::Exclusive && write_refusal_ != 0)
    return std::unexpected(lock_error(LockError::Kind::ReadOnly, path_, write_refusal_, "lock file"));
  if (locks_refused(path_))
    return std::unexpected(lock_error(LockError::Kind::Unsupported, path_, ENOLCK, "lock file"));
  const int error = posix::set_handle_lock(posix::fd_of(handle_), lock_type(mode), start, length);
  if (error == 0) return {};
  return std::unexpected(lock_error(kind_of_lock_failure(error), path_, error, "lock file"));
}

std::expected<void, LockError> FileLock::try_lock(LockMode mode) { return try_range(mode, 0, 0); }

std::expected<void, LockError> FileLock::lock(LockMode mode, const LockDeadline& deadline) {
  return retry_while_busy(deadline, [&] { return try_range(mode, 0, 0); });
}

void FileLock::unlock() noexcept {
  if (handle_ != -1) (void)posix::set_handle_lock(posix::fd_of(handle_), F_UNLCK, 0, 0);
}

std::expected<void, LockError> FileLock::try_lock_byte(LockMode mode, std::uint64_t offset) {
  return try_range(mode, offset, 1);
}

std::expected<void, LockError> FileLock::lock_byte(LockMode mode, std::uint64_t offset,
                                                   const LockDeadline& deadline) {
  return retry_while_busy(deadline, [&] { return try_range(mode, offset, 1); });
}

void FileLock::unlock_byte(std::uint64_t offset) noexcept {
  if (handle_ != -1) (void)posix::set_handle_lock(posix::fd_of(handle_), F_UNLCK, offset, 1);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      write_refusal_(other.write_refusal_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    write_refusal_ = other.write_refusal_;
  }
  return *this;
}

FileLock::~FileLock() { close(); }

void FileLock::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(posix::fd_of(handle_));
    handle_ = -1;
  }
}

testing::ScopedLockRefusal::ScopedLockRefusal(std::function<bool(const std::filesystem::path&)> refused)
    : refused_(std::move(refused)) {
  g_refused_locks.store(&refused_, std::memory_order_release);
}

testing::ScopedLockRefusal::~ScopedLockRefusal() {
  g_refused_locks.store(nullptr, std::memory_order_release);
}

testing::ScopedReadOnlyLockFiles::ScopedReadOnlyLockFiles() noexcept {
  g_read_only_lock_files.fetch_add(1, std::memory_order_acq_rel);
}

testing::ScopedReadOnlyLockFiles::~ScopedReadOnlyLockFiles() {
  g_read_only_lock_files.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace movra::platform
