// Directory trees for the POSIX backend.

#include "platform/own_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/foreign_trees.hpp"
#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

using posix::fail;

struct RenameFault {
  std::function<bool(const fs::path&, const fs::path&)> fails;
  int code = 0;
};
RenameFault* g_rename_fault = nullptr;
// The event list of the live testing::ScopedDiskEventRecorder and the call of
// the live testing::ScopedListingHook: members of those objects, which their
// constructors point here, so that no file step needs their private parts.
std::mutex g_recorder_mutex;
std::vector<testing::ScopedDiskEventRecorder::Event>* g_recorded_events = nullptr;
const std::function<void(const fs::path&, std::string_view)>* g_listing_between = nullptr;

// Removes the entries of the open folder `dir` (taken over), then nothing
// else: the caller removes the folder itself. Links are never followed:
// each entry is opened relative to its folder with O_NOFOLLOW.
void empty_directory(int dir, int depth) noexcept {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    posix::close_fd(dir);
    return;
  }
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) {
      posix::record_disk_change_at(testing::DiskEventKind::Unlink, dir, name);
      continue;
    }
    // Not a file: a folder, emptied first (bounded, so a hostile tree cannot
    // exhaust the stack).
    if (depth < 256) {
      const int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) empty_directory(child, depth + 1);
    }
    if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) == 0)
      posix::record_disk_change_at(testing::DiskEventKind::RemoveDirectory, dir, name);
  }
  ::closedir(stream);
}

}  // namespace

std::expected<EntryKind, IoError> entry_kind(const fs::path& path, bool follow_links) {
  struct stat st {};
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return fail(errno, "read metadata");
  return posix::kind_of_mode(st.st_mode);
}

std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const fs::path& path) {
  // One listing for whole paths and tree walks alike.
  auto folder = TreeCursor::open(path);
  if (!folder) return std::unexpected(folder.error());
  if (g_listing_between == nullptr) return folder->list();
  return folder->list([&](std::string_view name) { (*g_listing_between)(path, name); });
}

std::expected<void, IoError> create_new_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(errno, "create directory");
  posix::record_disk_change(testing::DiskEventKind::MakeDirectory, path);
  return {};
}

namespace {

// The folders of `path` that are missing, deepest first, as far up as the
// first one that is there (a failure to look other than ENOENT is returned).
std::expected<std::vector<fs::path>, IoError> missing_folders(const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path())
    folder = folder.parent_path();  // a trailing separator
  std::vector<fs::path> missing;
  struct stat info {};
  while (!folder.empty() && ::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(errno, "create directory");
    missing.push_back(folder);
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return missing;
}

// The first folder on the way to `path` (itself included) that is a
// symbolic link whose target is missing: creating through it fails with
// EEXIST (the link is there) or ENOENT (its target is not), neither of which
// names the link.
std::optional<fs::path> dangling_link_on_the_way(const fs::path& path) {
  fs::path walked;
  for (const fs::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return std::nullopt;  // nothing further exists
    if (S_ISLNK(info.st_mode) && ::stat(walked.c_str(), &info) != 0 && errno == ENOENT) return walked;
  }
  return std::nullopt;
}

// The failure `code` of creating `path`, saying so when a folder on the way
// is a link to nothing. Context "create directory".
std::unexpected<IoError> creation_failure(int code, const fs::path& path) {
  IoError error{code, "create directory"};
  if (code == EEXIST || code == ENOENT) {
    if (auto link = dangling_link_on_the_way(path))
      error.detail = link->string() + " is a symbolic link whose target is missing";
  }
  return std::unexpected(std::move(error));
}

}  // namespace

// Carries L8 (docs/stores.md).
std::expected<void, IoError> create_directory_tree(const fs::path& path) {
  // The folders still missing, for a recorder of every change.
  std::vector<fs::path> missing;
  if (posix::recording_every_change()) {
    // A folder that cannot be looked at fails the creation below.
    if (auto found = missing_folders(path)) missing = std::move(*found);
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return creation_failure(ec.value(), path);
  for (auto made = missing.rbegin(); made != missing.rend(); ++made)
    posix::record_disk_change(testing::DiskEventKind::MakeDirectory, *made);
  return {};
}

// Carries L8 (docs/stores.md).
std::expected<void, IoError> create_durable_directory_tree(const fs::path& path) {
  auto missing = missing_folders(path);
  if (!missing) return std::unexpected(missing.error());
  for (auto made = missing->rbegin(); made != missing->rend(); ++made) {
    if (::mkdir(made->c_str(), 0777) == 0) {
      posix::record_disk_change(testing::DiskEventKind::MakeDirectory, *made);
    } else if (errno != EEXIST) {
      return creation_failure(errno, path);
    }
    // Also when another process made it first: its flush may still be to come.
    const fs::path parent = made->has_parent_path() ? made->parent_path() : fs::path(".");
    if (auto synced = sync_directory(parent); !synced) return synced;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return creation_failure(errno, path);
  if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR, "create directory");
  return {};
}

void remove_tree_quietly(const fs::path& path) noexcept {
  if (::unlink(path.c_str()) == 0) {
    posix::record_disk_change(testing::DiskEventKind::Unlink, path);
    return;
  }
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  empty_directory(dir, 0);
  if (::rmdir(path.c_str()) == 0) posix::record_disk_change(testing::DiskEventKind::RemoveDirectory, path);
}

std::expected<void, IoError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (g_rename_fault != nullptr && g_rename_fault->fails(from, to))
    return fail(g_rename_fault->code, "rename");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(errno, "rename");
  }
  posix::record_rename(from, to);
  return {};
}

std::expected<fs::path, IoError> canonical_path(const fs::path& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return fail(errno, "resolve path");
  return fs::path(resolved.get());
}

std::expected<std::string, IoError> read_regular_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (!opened.ok()) return fail(opened.error, "open file");
  const int fd = opened.value;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    posix::close_fd(fd);
    return fail(error, "read file");
  }
  if (!S_ISREG(st.st_mode)) {
    posix::close_fd(fd);
    return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read file");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const auto got = posix::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (!got.ok()) {
      posix::close_fd(fd);
      return fail(got.error, "read file");
    }
    if (got.value == 0) break;
    out.append(buf, static_cast<std::size_t>(got.value));
  }
  posix::close_fd(fd);
  return out;
}

std::expected<void, IoError> write_file_synced(const fs::path& path, std::string_view bytes) {
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (!opened.ok()) return fail(opened.error, "open file");
  posix::record_disk_change(testing::DiskEventKind::Create, path);
  posix::record_disk_change(testing::DiskEventKind::Truncate, path, 0);
  const int fd = opened.value;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto written = posix::retry_eintr([&] { return ::write(fd, data, left); });
    if (!written.ok() || written.value == 0) {
      posix::record_write(path, 0, bytes.substr(0, bytes.size() - left));
      posix::close_fd(fd);
      return fail(written.ok() ? EIO : written.error, "write file");
    }
    data += written.value;
    left -= static_cast<std::size_t>(written.value);
  }
  posix::record_write(path, 0, bytes);
  const auto synced = posix::retry_eintr([&] { return ::fsync(fd); });
  posix::close_fd(fd);
  if (!synced.ok()) return fail(synced.error, "flush file");
  posix::record_disk_event(testing::DiskEventKind::FileFlush, path);
  return {};
}

testing::ScopedRenameFault::ScopedRenameFault(std::function<bool(const fs::path&, const fs::path&)> fails,
                                              int code) {
  g_rename_fault = new RenameFault{std::move(fails), code};
}

testing::ScopedRenameFault::~ScopedRenameFault() {
  delete g_rename_fault;
  g_rename_fault = nullptr;
}

testing::ScopedListingHook::ScopedListingHook(std::function<void(const fs::path&, std::string_view)> between)
    : between_(std::move(between)) {
  g_listing_between = &between_;
}

testing::ScopedListingHook::~ScopedListingHook() { g_listing_between = nullptr; }

namespace {

std::atomic<bool> g_every_change{false};

// `path` absolute, its folder's links resolved, for a recorder of every change.
fs::path resolved(const fs::path& path) {
  const fs::path absolute = fs::absolute(path).lexically_normal();
  fs::path name = absolute.filename();
  fs::path folder = absolute.parent_path();
  if (name.empty()) {
    name = folder.filename();
    folder = folder.parent_path();
  }
  std::unique_ptr<char, void (*)(void*)> real(::realpath(folder.c_str(), nullptr), std::free);
  return real ? fs::path(real.get()) / name : absolute;
}

// The path the open descriptor `fd` has now.
fs::path path_of(int fd) {
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  return length < 0 ? fs::path() : fs::path(std::string(target, static_cast<std::size_t>(length)));
}

void record(testing::DiskEventKind kind, fs::path path, fs::path from = {}, std::uint64_t offset = 0,
            std::string_view bytes = {}) {
  // Flushes also happen on other threads (trace writers, capture saves):
  // they may record while the test thread's own work does.
  const std::lock_guard lock(g_recorder_mutex);
  if (g_recorded_events == nullptr) return;
  g_recorded_events->push_back({kind, std::move(path), std::move(from), offset, std::string(bytes)});
}

}  // namespace

testing::ScopedDiskEventRecorder::ScopedDiskEventRecorder(Scope scope) {
  const std::lock_guard lock(g_recorder_mutex);
  g_recorded_events = &events_;
  g_every_change.store(scope == Scope::EveryChange, std::memory_order_release);
}

testing::ScopedDiskEventRecorder::~ScopedDiskEventRecorder() {
  const std::lock_guard lock(g_recorder_mutex);
  g_recorded_events = nullptr;
  g_every_change.store(false, std::memory_order_release);
}

int posix::take_rename_fault(const fs::path& from, const fs::path& to) {
  if (g_rename_fault != nullptr && g_rename_fault->fails(from, to)) return g_rename_fault->code;
  return 0;
}

bool posix::recording_every_change() noexcept { return g_every_change.load(std::memory_order_acquire); }

void posix::record_disk_event(testing::DiskEventKind kind, const fs::path& path) {
  record(kind, recording_every_change() ? resolved(path) : path);
}

void posix::record_file_flush(int fd) {
  record(testing::DiskEventKind::FileFlush, recording_every_change() ? path_of(fd) : fs::path());
}

void posix::record_rename(const fs::path& from, const fs::path& to) {
  if (!recording_every_change()) return record(testing::DiskEventKind::Rename, to);
  record(testing::DiskEventKind::Rename, resolved(to), resolved(from));
}

void posix::record_disk_change(testing::DiskEventKind kind, const fs::path& path, std::uint64_t offset) {
  if (recording_every_change()) record(kind, resolved(path), {}, offset);
}

void posix::record_disk_change_at(testing::DiskEventKind kind, int folder, std::string_view name) {
  if (recording_every_change()) record(kind, path_of(folder) / std::string(name));
}

void posix::record_write(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
  if (recording_every_change()) record(testing::DiskEventKind::Write, resolved(path), {}, offset, bytes);
}

void posix::record_write_at(int fd, std::string_view bytes) {
  if (!recording_every_change()) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const std::uint64_t offset = end < 0 ? 0 : static_cast<std::uint64_t>(end) - bytes.size();
  record(testing::DiskEventKind::Write, path_of(fd), {}, offset, bytes);
}

void posix::record_truncate_at(int fd, std::uint64_t length) {
  if (recording_every_change()) record(testing::DiskEventKind::Truncate, path_of(fd), {}, length);
}

}  // namespace movra::platform
