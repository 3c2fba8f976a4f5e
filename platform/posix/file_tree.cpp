// Tree walking without following links, for the POSIX backend.

#include "platform/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/file_faults.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<IoError> fail(int code, const char* context) {
  return std::unexpected(IoError{code, context});
}

// Symlink can come out only for a mode read without following links; a following stat reports the
// target's mode.
EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Walks the open folder `dir` (taken over: closed on every path) depth first
// in listing order, without following links. Sets `refused` and stops at the
// first entry that is neither a folder nor a regular file.
std::expected<void, IoError> check_tree(int dir, const std::string& prefix,
                                        std::optional<std::string>& refused) {
  // fdopendir owns `dir` only once it succeeds, so the failure branch closes it by hand, after
  // saving errno, which the close could change.
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const int error = errno;
    posix::close_fd(dir);
    return fail(error, "open directory");
  }
  // Closing the stream closes `dir` with it. The guard therefore has to outlive the calls below
  // that look entries up relative to `dir`.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end.
    // Without this reset, an errno left by an earlier call would turn a normal end into an error.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(errno, "read directory");
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // The link itself is inspected, so a link to a regular file is refused and not accepted as its
    // target.
    if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, "read metadata");
    if (S_ISREG(info.st_mode)) continue;
    if (!S_ISDIR(info.st_mode)) {
      refused = prefix + std::string(name);
      return {};
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the check at open time: if the entry was replaced by a
    // link or a file since fstatat, the open fails and the walk does not leave the tree.
    const auto child = posix::retry_eintr(
        [&] { return ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (!child.ok()) return fail(child.error, "open directory");
    // The callee takes over the child's descriptor. A refusal is a successful result with
    // `refused` set, so both conditions are needed to stop the walk at every level. For a link `c`
    // in `a/b`, the prefix grows from "" to "a/" to "a/b/", and `refused` becomes "a/b/c". Each
    // level keeps its folder open while its children are walked, so depth costs descriptors.
    if (auto checked = check_tree(child.value, prefix + std::string(name) + '/', refused);
        !checked || refused)
      return checked;
  }
}

}  // namespace

// Walks the whole tree first and flushes only if nothing was refused. A refused entry is returned
// in the result, not as an error, so callers must look at `refused` before taking success to mean
// flushed. A link at `root` itself is followed; links below it are refused.
std::expected<TreeSyncResult, IoError> sync_file_tree(const fs::path& root) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) return fail(opened.error, "open directory");
  const int root_fd = opened.value;
  // check_tree closes the descriptor it is given, while syncfs still needs one afterwards, hence
  // the duplicate.
  const int walk_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (walk_fd < 0) {
    const int error = errno;
    posix::close_fd(root_fd);
    return fail(error, "open directory");
  }
  TreeSyncResult result;
  if (auto checked = check_tree(walk_fd, "", result.refused); !checked || result.refused) {
    posix::close_fd(root_fd);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return result;
  }
  // One flush of the whole file system: a flush per file costs a journal
  // commit and a device cache flush each, milliseconds apiece, while this
  // writes the tree's data and metadata together. It also writes whatever
  // else is dirty on that file system; on a disk that other writers keep
  // busy that is still far less than thousands of round trips.
  const int fault = posix::take_file_fault(FileFaultStep::Sync);
  const auto synced =
      fault != 0 ? posix::SysResult<int>{-1, fault} : posix::retry_eintr([&] { return ::syncfs(root_fd); });
  posix::close_fd(root_fd);
  if (!synced.ok()) return fail(synced.error, "flush file system");
  record_disk_event("tree", root);
  return result;
}

// lstat reports a link as Symlink, even when its target is missing; nullopt means that nothing has
// this name.
std::expected<std::optional<EntryKind>, IoError> entry_kind(const fs::path& path) {
  struct stat info {};
  const auto got = posix::retry_eintr([&] { return ::lstat(path.c_str(), &info); });
  if (!got.ok()) {
    if (got.error == ENOENT) return std::optional<EntryKind>();
    return fail(got.error, "inspect path");
  }
  return std::optional<EntryKind>(kind_of(info.st_mode));
}

// Other kinds than regular files are opened too and told apart by the stored kind. O_NONBLOCK
// keeps the open of a FIFO without a writer from waiting.
std::expected<ReadFile, IoError> ReadFile::open_no_follow(const fs::path& path) {
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (!opened.ok()) return fail(opened.error, "open file");
  struct stat info {};
  const auto got = posix::retry_eintr([&] { return ::fstat(opened.value, &info); });
  if (!got.ok()) {
    posix::close_fd(opened.value);
    return fail(got.error, "inspect file");
  }
  return ReadFile(opened.value, kind_of(info.st_mode), static_cast<std::uint64_t>(info.st_size));
}

// One read call, which may fill less than `out`. For a non-empty `out`, 0 means the end of the
// file.
std::expected<std::size_t, IoError> ReadFile::read(std::span<std::byte> out) {
  const auto got =
      posix::retry_eintr([&] { return ::read(static_cast<int>(handle_), out.data(), out.size()); });
  if (!got.ok()) return fail(got.error, "read file");
  return static_cast<std::size_t>(got.value);
}

// Continues from the current position, so bytes already taken by read() are not in the result. The
// size from the open only reserves memory; the loop runs until a read gives 0, so a file that has
// grown since is still read to its end.
std::expected<std::string, IoError> ReadFile::read_to_end() {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  char chunk[64 * 1024];
  while (true) {
    const auto got =
        posix::retry_eintr([&] { return ::read(static_cast<int>(handle_), chunk, sizeof chunk); });
    if (!got.ok()) return fail(got.error, "read file");
    if (got.value == 0) return out;
    out.append(chunk, static_cast<std::size_t>(got.value));
  }
}

std::expected<void, IoError> ReadFile::sync() {
  const int fault = posix::take_file_fault(FileFaultStep::Sync);
  const auto synced = fault != 0 ? posix::SysResult<int>{-1, fault}
                                 : posix::retry_eintr([&] { return ::fsync(static_cast<int>(handle_)); });
  if (!synced.ok()) return fail(synced.error, "sync file");
  // Recorded with an empty path, and only after the flush succeeded.
  record_disk_event("file", {});
  return {};
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  // Without this test, a self-assignment would close the descriptor and lose it.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    kind_ = other.kind_;
    size_ = other.size_;
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

void ReadFile::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(static_cast<int>(handle_));
    handle_ = -1;
  }
}

// unlink removes a link itself and leaves its target. A missing entry is an error (ENOENT), which
// callers that accept absence must handle.
std::expected<void, IoError> remove_file(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::unlink(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove file");
  return {};
}

// rmdir refuses a folder that still has entries, so its content must be removed first.
std::expected<void, IoError> remove_empty_directory(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::rmdir(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove directory");
  return {};
}

}  // namespace movra::platform
