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
#include <vector>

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

// What is at `name` (a link itself, not its target) before it is opened.
enum class Found { Nothing, LockableFile, SomethingElse, HardLinked };

// A regular file with a second name may be a file outside the data home
// linked in under the lock file's name: opening it for writing would reach
// that file, as a symbolic link would.
Found look_at(int folder, const char* name) {
  struct stat info {};
  if (posix::status_at(folder, name, LinkRule::NoFollow, info) != 0) return Found::Nothing;
  if (!S_ISREG(info.st_mode)) return Found::SomethingElse;
  return info.st_nlink > 1 ? Found::HardLinked : Found::LockableFile;
}

bool other_than_regular_file(int folder, const char* name) {
  const Found found = look_at(folder, name);
  return found == Found::SomethingElse || found == Found::HardLinked;
}

LockError refusal_of(Found found, const std::filesystem::path& path) {
  // EMLINK tells the text of a second name apart from that of a link.
  return lock_error(LockError::Kind::NotRegularFile, path, found == Found::HardLinked ? EMLINK : EINVAL,
                    "open lock file");
}

// How often a lock taken on a file that is no longer at its path (removed, or
// replaced by another, since it was opened) is taken again on the file that
// is there now, before the request fails.
constexpr int kReopenAttempts = 4;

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
  // Looked at first so that nothing but a regular file with one name is ever
  // opened; the check after the open catches an entry swapped in between.
  const Found before = look_at(dir, file.c_str());
  if (before == Found::SomethingElse || before == Found::HardLinked)
    return std::unexpected(refusal_of(before, path));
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
  const struct stat& info = opened->info;
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
    posix::close_fd(opened->fd);
    return std::unexpected(
        refusal_of(S_ISREG(info.st_mode) ? Found::HardLinked : Found::SomethingElse, path));
  }
  if (write_refusal == 0) posix::record_disk_change(testing::DiskEventKind::Create, path);
  // The folder is held for the check that the lock file is still the one
  // at its name (still_at_path): through the same folder, whatever happens
  // to the path that led there.
  int held_folder = -1;
  if (dir != AT_FDCWD) {
    held_folder = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (held_folder < 0) {
      const int error = errno;
      posix::close_fd(opened->fd);
      return std::unexpected(lock_error(LockError::Kind::Failed, path, error, "open lock file"));
    }
  }
  FileLock lock(opened->fd, std::move(path), write_refusal);
  lock.folder_ = held_folder;
  lock.name_ = file;
  // Nothing was there when looked at: this open made the file (or another
  // process did just now; either way no lock of it can be older).
  lock.created_ = before == Found::Nothing;
  return lock;
}

bool FileLock::still_at_path() const {
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(posix::fd_of(handle_), &open_file) != 0) return true;  // cannot tell: as it was
  const int dir = folder_ >= 0 ? posix::fd_of(folder_) : AT_FDCWD;
  if (posix::status_at(dir, name_.c_str(), LinkRule::NoFollow, at_path) != 0) return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

std::expected<void, LockError> FileLock::move_to_file_at_path(std::uint64_t start, std::uint64_t length) {
  for (int attempt = 1;; ++attempt) {
    if (still_at_path()) return {};
    // The locks of this handle now coordinate with nobody: whoever opens the
    // lock file's name meets the file there. Each goes to that file, the
    // one just asked for included, or the request fails and this handle
    // keeps the locks it had before it.
    const auto give_up = [&](LockError error) {
      (void)posix::set_handle_lock(posix::fd_of(handle_), F_UNLCK, start, length);
      forget(start, length);
      return std::unexpected(std::move(error));
    };
    if (attempt > kReopenAttempts)
      return give_up(lock_error(LockError::Kind::Busy, path_, EAGAIN, "lock file"));
    auto fresh = open_at(folder_ >= 0 ? folder_ : AT_FDCWD, name_, path_);
    if (!fresh) return give_up(std::move(fresh.error()));
    for (const HeldRange& held : held_) {
      if (held.mode == LockMode::Exclusive && !fresh->writable())
        return give_up(lock_error(LockError::Kind::ReadOnly, path_, fresh->write_refusal_, "lock file"));
      const int error =
          posix::set_handle_lock(posix::fd_of(fresh->handle_), lock_type(held.mode), held.start, held.length);
      if (error != 0) return give_up(lock_error(kind_of_lock_failure(error), path_, error, "lock file"));
    }
    std::swap(handle_, fresh->handle_);  // the old handle, and its locks, go with `fresh`
    write_refusal_ = fresh->write_refusal_;
    created_ = created_ || fresh->created_;
  }
}

void FileLock::remember(LockMode mode, std::uint64_t start, std::uint64_t length) {
  for (HeldRange& held : held_) {
    if (held.start == start && held.length == length) {
      held.mode = mode;
      return;
    }
  }
  held_.push_back(HeldRange{mode, start, length});
}

void FileLock::forget(std::uint64_t start, std::uint64_t length) noexcept {
  std::erase_if(held_, [&](const HeldRange& held) {
    // A whole-file unlock (length 0 from 0) drops every range.
    return (start == 0 && length == 0) || (held.start == start && held.length == length);
  });
}

std::expected<void, LockError> FileLock::try_range(LockMode mode, std::uint64_t start, std::uint64_t length) {
  if (mode == LockMode::Exclusive && write_refusal_ != 0)
    return std::unexpected(lock_error(LockError::Kind::ReadOnly, path_, write_refusal_, "lock file"));
  if (locks_refused(path_))
    return std::unexpected(lock_error(LockError::Kind::Unsupported, path_, ENOLCK, "lock file"));
  const int error = posix::set_handle_lock(posix::fd_of(handle_), lock_type(mode), start, length);
  if (error != 0) return std::unexpected(lock_error(kind_of_lock_failure(error), path_, error, "lock file"));
  remember(mode, start, length);
  return move_to_file_at_path(start, length);
}

std::expected<void, LockError> FileLock::try_lock(LockMode mode) { return try_range(mode, 0, 0); }

std::expected<void, LockError> FileLock::lock(LockMode mode, const LockDeadline& deadline) {
  return retry_while_busy(deadline, [&] { return try_range(mode, 0, 0); });
}

void FileLock::unlock() noexcept {
  if (handle_ != -1) (void)posix::set_handle_lock(posix::fd_of(handle_), F_UNLCK, 0, 0);
  held_.clear();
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
  forget(offset, 1);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      write_refusal_(other.write_refusal_),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      created_(other.created_),
      held_(std::move(other.held_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    write_refusal_ = other.write_refusal_;
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
    created_ = other.created_;
    held_ = std::move(other.held_);
  }
  return *this;
}

FileLock::~FileLock() { close(); }

void FileLock::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(posix::fd_of(handle_));
    handle_ = -1;
  }
  if (folder_ != -1) {
    posix::close_fd(posix::fd_of(folder_));
    folder_ = -1;
  }
  held_.clear();
}

testing::ScopedLockRefusal::ScopedLockRefusal(std::function<bool(const std::filesystem::path&)> refused)
    : refused_(std::move(refused)) {
  testing::forget_uncoordinated_warnings();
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
