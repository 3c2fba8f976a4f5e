// Directory trees for the POSIX backend.

#include "platform/own_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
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
#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"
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

std::expected<std::optional<EntryKind>, IoError> entry_kind_if_present(const fs::path& path, LinkRule links) {
  return posix::kind_at(AT_FDCWD, path.c_str(), links, "inspect path");
}

std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const fs::path& path) {
  // One listing for whole paths and tree walks alike.
  auto folder = TreeCursor::open(path);
  if (!folder) return std::unexpected(folder.error());
  if (g_listing_between == nullptr) return folder->list();
  return folder->list([&](std::string_view name) { (*g_listing_between)(path, name); });
}

std::expected<void, IoError> create_new_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), posix::kFolderMode) != 0) return fail(errno, "create directory");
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
  for (int error = 0; !folder.empty() &&
                      (error = posix::status_at(AT_FDCWD, folder.c_str(), LinkRule::NoFollow, info)) != 0;) {
    if (error != ENOENT) return fail(error, "create directory");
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
    const auto itself = entry_kind_if_present(walked, LinkRule::NoFollow);
    if (!itself || !*itself) return std::nullopt;  // nothing further exists
    if (**itself != EntryKind::Symlink) continue;
    if (const auto target = entry_kind_if_present(walked, LinkRule::Follow); target && !*target)
      return walked;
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
  // Folders of mode 0777 before the mask, as kFolderMode.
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
    if (::mkdir(made->c_str(), posix::kFolderMode) == 0) {
      posix::record_disk_change(testing::DiskEventKind::MakeDirectory, *made);
    } else if (errno != EEXIST) {
      return creation_failure(errno, path);
    }
    // Also when another process made it first: its flush may still be to come.
    const fs::path parent = made->has_parent_path() ? made->parent_path() : fs::path(".");
    if (auto synced = sync_directory(parent); !synced) return synced;
  }
  struct stat info {};
  if (const int error = posix::status_at(AT_FDCWD, path.c_str(), LinkRule::Follow, info); error != 0)
    return creation_failure(error, path);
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
  if (const int error = posix::rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); error != 0)
    return fail(error, "rename");
  posix::record_rename(from, to);
  return {};
}

std::expected<fs::path, IoError> canonical_path(const fs::path& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return fail(errno, "resolve path");
  return fs::path(resolved.get());
}

std::expected<void, IoError> write_file_synced(const fs::path& path, std::string_view bytes) {
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, posix::kFileMode); });
  if (!opened.ok()) return fail(opened.error, "open file");
  posix::record_disk_change(testing::DiskEventKind::Create, path);
  posix::record_disk_change(testing::DiskEventKind::Truncate, path, 0);
  const int fd = opened.value;
  std::size_t written = 0;
  const int error = posix::write_fully(fd, bytes, written);
  posix::record_write(path, 0, bytes.substr(0, written));
  if (error != 0) {
    posix::close_fd(fd);
    return fail(error, "write file");
  }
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
  record(testing::DiskEventKind::FileFlush,
         recording_every_change() ? posix::path_of_descriptor(fd) : fs::path());
}

void posix::record_rename(const fs::path& from, const fs::path& to) {
  if (!recording_every_change()) return record(testing::DiskEventKind::Rename, to);
  record(testing::DiskEventKind::Rename, resolved(to), resolved(from));
}

void posix::record_disk_change(testing::DiskEventKind kind, const fs::path& path, std::uint64_t offset) {
  if (recording_every_change()) record(kind, resolved(path), {}, offset);
}

void posix::record_disk_change_at(testing::DiskEventKind kind, int folder, std::string_view name) {
  if (recording_every_change()) record(kind, posix::path_of_descriptor(folder) / std::string(name));
}

void posix::record_write(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
  if (recording_every_change()) record(testing::DiskEventKind::Write, resolved(path), {}, offset, bytes);
}

void posix::record_write_at(int fd, std::string_view bytes) {
  if (!recording_every_change()) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const std::uint64_t offset = end < 0 ? 0 : static_cast<std::uint64_t>(end) - bytes.size();
  record(testing::DiskEventKind::Write, posix::path_of_descriptor(fd), {}, offset, bytes);
}

void posix::record_truncate_at(int fd, std::uint64_t length) {
  if (recording_every_change())
    record(testing::DiskEventKind::Truncate, posix::path_of_descriptor(fd), {}, length);
}

}  // namespace movra::platform
