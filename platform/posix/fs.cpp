// File writes for the POSIX backend: replacement and append-only files.

#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

// Distinguishes temporary files of concurrent replacements in one process;
// the pid in the name separates processes.
std::atomic<std::uint64_t> g_temporary_counter{0};

// Bounded, so a folder full of stale names cannot keep us looping.
constexpr int kTemporaryNameAttempts = 64;

// The contexts of one exclusive write, named for what the file is to the caller.
struct WriteSteps {
  // The failing phase picks the text: opening, writing or flushing. A caller can so tell from the
  // context how far write_exclusive() got.
  const char* create;
  const char* write;
  const char* flush;
};

constexpr WriteSteps kPlainFileSteps{"create file", "write file", "flush file"};
constexpr WriteSteps kTemporaryFileSteps{"create temporary file", "write temporary file",
                                         "flush temporary file"};

using posix::fail;

// For cleanup when an error is already on its way to the caller: a failed unlink is ignored, and a
// removal is recorded only if it happened.
void remove_quietly(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) posix::record_disk_change(testing::DiskEventKind::Unlink, path);
}

// The injected fault fires before the first byte, so the file then exists but is empty, and
// write_exclusive() has to remove it.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, const char* context) {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Write); fault != 0)
    return fail(fault, context);
  std::size_t written = 0;
  if (const int error = posix::write_fully(fd, bytes, written); error != 0) return fail(error, context);
  return {};
}

// create-new + write + fsync; the descriptor is closed on every path and the
// file removed on a failure after it was created. EEXIST is returned as is,
// so a caller can pick another name.
std::expected<void, IoError> write_exclusive(const fs::path& path, std::string_view bytes,
                                             const WriteSteps& steps, bool owner_only = false) {
  const mode_t mode = owner_only ? posix::kPrivateFileMode : posix::kFileMode;
  // Nothing has been created yet, so this return and the one after a failed open need no cleanup.
  // Removing the path after EEXIST would delete someone else's file.
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Create); fault != 0)
    return fail(fault, steps.create);
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
  if (!opened.ok()) {
    return fail(opened.error, steps.create);
  }
  const int fd = opened.value;
  posix::record_disk_change(testing::DiskEventKind::Create, path);
  auto outcome = write_all(fd, bytes, steps.write);
  if (outcome) {
    // Recorded at offset 0 because the file is new, and before the flush so that the recorded
    // order matches the real one.
    posix::record_write(path, 0, bytes);
    outcome = posix::flush_handle(fd, steps.flush, testing::DiskEventKind::FileFlush, &path);
  }
  // After a successful fsync a close error cannot lose data any more.
  posix::close_fd(fd);
  if (!outcome) {
    remove_quietly(path);
  }
  return outcome;
}

// A bare name such as "data" has an empty parent, which open() would reject; "." names the same
// folder.
fs::path parent_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The temporary lies beside its target because rename() cannot cross file systems. For /a/data,
// process 120 and counter 3 the result is /a/.data.tmp-120-3.
fs::path fresh_temporary_path(const fs::path& target) {
  // Relaxed order is enough: the counter must just give a different number to each call and guards
  // no other data.
  const std::uint64_t counter = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = ".";
  name += target.filename().native();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter);
  return parent_folder(target) / name;
}

}  // namespace

std::expected<void, IoError> write_new_file_exclusive(const fs::path& path, std::string_view bytes) {
  return write_exclusive(path, bytes, kPlainFileSteps);
}

namespace {
// Zero means no fault. It is not used up by a failing call: sync_directory() keeps failing until
// the scope that set it ends.
std::atomic<int> g_directory_sync_fault{0};
}  // namespace

// Makes names created, renamed or removed in the folder durable, which flushing the files
// themselves does not promise.
std::expected<void, IoError> sync_directory(const fs::path& path) {
  if (const int fault = g_directory_sync_fault.load(std::memory_order_acquire); fault != 0) {
    return fail(fault, "flush directory");
  }
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) {
    return fail(opened.error, "open directory");
  }
  auto synced =
      posix::flush_handle(opened.value, "flush directory", testing::DiskEventKind::DirectoryFlush, &path);
  posix::close_fd(opened.value);
  return synced;
}

std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const fs::path& target,
                                                                std::string_view bytes) {
  // Default options; the overload below does the work.
  return atomic_replace_file(target, bytes, AtomicReplaceOptions{});
}

// Writes and flushes a temporary file, then renames it over the target, so a reader of the target
// sees the old content or the new, never a part. Until the rename succeeds the target is
// untouched, and a failure removes the temporary made here.
std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const fs::path& target,
                                                                std::string_view bytes,
                                                                const AtomicReplaceOptions& options) {
  if (target.filename().empty()) {
    // "dir/" or "": there is no file name to replace.
    return fail(EISDIR, kTemporaryFileSteps.create);
  }

  fs::path temporary;
  // A path chosen by the caller gets one try: if it exists already, EEXIST is returned and that
  // file is left alone.
  if (options.temporary_path) {
    temporary = *options.temporary_path;
    if (auto written = write_exclusive(temporary, bytes, kTemporaryFileSteps, options.owner_only); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    for (int attempt = 0;; ++attempt) {
      // Each round takes a new counter value, so the same name is not tried twice.
      temporary = fresh_temporary_path(target);
      auto written = write_exclusive(temporary, bytes, kTemporaryFileSteps, options.owner_only);
      if (written) {
        break;
      }
      // A leftover of an earlier process with our pid: try the next name.
      if (written.error().code != EEXIST || attempt + 1 == kTemporaryNameAttempts) {
        // Errors other than EEXIST would not be cured by another name, so they end the loop at
        // once. `attempt` runs from 0 to 63, and the 64th EEXIST is returned.
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  // The check sees the complete, flushed and closed file, at the last point where stopping costs
  // nothing but the temporary.
  if (options.check_before_rename && !options.check_before_rename(temporary)) {
    remove_quietly(temporary);
    return fail(ECANCELED, "check temporary file");
  }

  const int fault = posix::take_file_fault(testing::FileFaultStep::Rename);
  // The fault becomes a failed result and not an early return, so that the cleanup below covers
  // both cases.
  const auto renamed = fault != 0
                           ? posix::SysResult<int>{-1, fault}
                           : posix::retry_eintr([&] { return ::rename(temporary.c_str(), target.c_str()); });
  if (!renamed.ok()) {
    remove_quietly(temporary);
    return fail(renamed.error, "rename temporary file");
  }
  posix::record_rename(temporary, target);

  AtomicReplaceResult result;
  if (options.flush_directory) {
    if (auto synced = sync_directory(parent_folder(target)); !synced) {
      // The target already has its new content, so a failed folder flush cannot be reported as a
      // failed replacement. It is handed back as a warning that the rename may not survive a
      // crash.
      result.warning = std::move(synced.error());
    }
  }
  return result;
}

namespace {

// The one-shot write fault of testing::ScopedAppendWriteFault: armed while >= 0.
std::atomic<std::int64_t> g_append_fault_bytes{-1};
// Has meaning only while the byte count is armed.
std::atomic<int> g_append_fault_code{0};

constexpr const char* kOpenRecordFile = "open record file";
constexpr const char* kWriteRecordFile = "write record file";

}  // namespace

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

// Existing content is kept, since O_TRUNC is not given, and each write lands at the end of the
// file as it is at that moment.
std::expected<AppendFile, IoError> AppendFile::open(const fs::path& path, bool owner_only) {
  const mode_t mode = owner_only ? posix::kPrivateFileMode : posix::kFileMode;
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode); });
  if (!opened.ok()) return fail(opened.error, kOpenRecordFile);
  posix::record_disk_change(testing::DiskEventKind::Create, path);
  return AppendFile(opened.value);
}

// On failure the error also carries how many bytes reached the file, so that the caller can tell a
// torn record from one that was not begun.
std::expected<void, AppendError> AppendFile::write(std::string_view bytes) {
  const int fd = posix::fd_of(handle_);
  std::size_t limit = bytes.size();
  int fault = 0;
  // The exchange disarms the fault as it reads it, so one write takes it even if several threads
  // write. With 4 armed and 10 bytes given, 4 are really written and the armed code is returned
  // with `done` at 4.
  if (std::int64_t armed = g_append_fault_bytes.exchange(-1, std::memory_order_acq_rel); armed >= 0) {
    limit = std::min(limit, static_cast<std::size_t>(armed));
    fault = g_append_fault_code.load(std::memory_order_acquire);
  }
  std::size_t done = 0;
  const int error = posix::write_fully(fd, bytes.substr(0, limit), done);
  if (done > 0) posix::record_write_at(fd, bytes.substr(0, done));
  // A real error comes before the injected one, as it says what truly stopped the write.
  if (error != 0) return std::unexpected(AppendError{IoError{error, kWriteRecordFile}, done});
  if (fault != 0) return std::unexpected(AppendError{IoError{fault, kWriteRecordFile}, done});
  return {};
}

std::expected<std::uint64_t, IoError> AppendFile::size() const {
  struct stat info {};
  const auto got = posix::retry_eintr([&] { return ::fstat(posix::fd_of(handle_), &info); });
  if (!got.ok()) return fail(got.error, "read record file size");
  return static_cast<std::uint64_t>(info.st_size);
}

// O_APPEND makes the next write start at the new end, so cutting off a torn record needs no seek
// afterwards.
std::expected<void, IoError> AppendFile::truncate(std::uint64_t length) {
  const auto cut =
      posix::retry_eintr([&] { return ::ftruncate(posix::fd_of(handle_), static_cast<off_t>(length)); });
  if (!cut.ok()) return fail(cut.error, "truncate record file");
  posix::record_truncate_at(posix::fd_of(handle_), length);
  return {};
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Releases the file held so far; the self-assignment test above keeps this from closing the
    // handle about to be taken.
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

// Setting kClosed lets this run again without closing a descriptor number that may since belong to
// another file.
void AppendFile::close() noexcept {
  if (handle_ != kClosed) {
    posix::close_fd(posix::fd_of(handle_));
    handle_ = kClosed;
  }
}

// The code is stored before the byte count, which is what arms the fault. A writer that sees the
// count therefore also sees the matching code.
testing::ScopedAppendWriteFault::ScopedAppendWriteFault(std::size_t bytes_before_failure, int code) noexcept {
  g_append_fault_code.store(code, std::memory_order_release);
  g_append_fault_bytes.store(static_cast<std::int64_t>(bytes_before_failure), std::memory_order_release);
}

// Disarms a fault that no write has taken; after one has fired this changes nothing.
testing::ScopedAppendWriteFault::~ScopedAppendWriteFault() {
  g_append_fault_bytes.store(-1, std::memory_order_release);
}

namespace {

// The armed fault of testing::ScopedFileFault; a mutex, as faults are rare
// and tests may arm one while a worker thread writes.
std::mutex g_file_fault_mutex;
// Empty means that no fault is armed; the two values below then have no meaning.
std::optional<testing::FileFaultStep> g_file_fault_step;
unsigned g_file_fault_countdown = 0;
int g_file_fault_code = 0;
// The step and call of the live testing::ScopedFileStepHook: members of it,
// which its constructor points here.
const testing::FileFaultStep* g_step_hook_step = nullptr;
const std::function<void()>* g_step_hook = nullptr;

}  // namespace

// The hook runs before the mutex is taken, as std::mutex is not recursive: the hook may itself arm
// a fault, which this same call can then return.
int posix::take_file_fault(testing::FileFaultStep step) noexcept {
  if (g_step_hook != nullptr && *g_step_hook_step == step) (*g_step_hook)();
  std::lock_guard lock(g_file_fault_mutex);
  // An empty optional differs from any step, so this also covers the unarmed case.
  if (g_file_fault_step != step) return 0;
  // Calls for the armed step are counted down: with 3, the first two return 0 and the third
  // returns the code and disarms the fault.
  if (--g_file_fault_countdown > 0) return 0;
  g_file_fault_step.reset();
  return g_file_fault_code;
}

testing::ScopedFileFault::ScopedFileFault(FileFaultStep step, int code, unsigned nth) noexcept {
  std::lock_guard lock(g_file_fault_mutex);
  g_file_fault_step = step;
  // Zero is treated as the first call; decrementing an unsigned zero would wrap round to a huge
  // count.
  g_file_fault_countdown = nth == 0 ? 1 : nth;
  g_file_fault_code = code;
}

// Keeps a fault that was not reached from firing in later code.
testing::ScopedFileFault::~ScopedFileFault() {
  std::lock_guard lock(g_file_fault_mutex);
  g_file_fault_step.reset();
}

testing::ScopedFileStepHook::ScopedFileStepHook(FileFaultStep step, std::function<void()> before)
    : step_(step), before_(std::move(before)) {
  // The globals point into this object, so it must stay at its address while it is live.
  g_step_hook_step = &step_;
  g_step_hook = &before_;
}

testing::ScopedFileStepHook::~ScopedFileStepHook() {
  g_step_hook = nullptr;
  g_step_hook_step = nullptr;
}

testing::ScopedDirectorySyncFault::ScopedDirectorySyncFault(int code) noexcept {
  g_directory_sync_fault.store(code, std::memory_order_release);
}

testing::ScopedDirectorySyncFault::~ScopedDirectorySyncFault() {
  g_directory_sync_fault.store(0, std::memory_order_release);
}

// umask() returns the former mask as it sets the new one, and that is the way to learn it. The
// mask belongs to the whole process, so files made by other threads are affected too.
testing::ScopedCreationMask::ScopedCreationMask(unsigned mask) noexcept
    : previous_(static_cast<unsigned>(::umask(static_cast<mode_t>(mask)))) {}

testing::ScopedCreationMask::~ScopedCreationMask() { ::umask(static_cast<mode_t>(previous_)); }

namespace {

std::expected<std::string, IoError> read_whole(const fs::path& path, LinkRule links) {
  auto opened = posix::open_regular_file_at(AT_FDCWD, path.c_str(), links);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string bytes;
  // The size is a hint to save reallocations; a file that changes while being read still yields
  // what was read.
  bytes.reserve(static_cast<std::size_t>(opened->info.st_size));
  auto read = posix::read_to_end(opened->fd, bytes);
  // The descriptor is a plain number with no owner object, so it is closed before the result is
  // tested.
  posix::close_fd(opened->fd);
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

}  // namespace

std::expected<void, IoError> read_file_chunks_no_follow(
    const fs::path& path, std::span<std::byte> buffer,
    const std::function<void(std::span<const std::byte>)>& on_chunk) {
  // The caller's buffer bounds the memory used, whatever the file's size. Chunks are passed on as
  // they are read, so `on_chunk` may have seen part of the file when an error is returned.
  auto opened = posix::open_regular_file_at(AT_FDCWD, path.c_str(), LinkRule::NoFollow);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto read = posix::read_chunks(opened->fd, buffer, on_chunk);
  posix::close_fd(opened->fd);
  return read;
}

std::expected<std::string, IoError> read_whole_file_no_follow(const fs::path& path) {
  return read_whole(path, LinkRule::NoFollow);
}

std::expected<std::string, IoError> read_whole_file_following_links(const fs::path& path) {
  return read_whole(path, LinkRule::Follow);
}

}  // namespace movra::platform
