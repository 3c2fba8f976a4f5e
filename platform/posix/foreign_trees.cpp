// Tree walking without following links, for the POSIX backend: every entry
// reached relative to a folder handle.

#include "platform/foreign_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

using posix::fail;
using posix::fd_of;

// The numbers come from fstat on `fd` itself, so they describe the folder actually held open,
// whatever its name refers to later. Whoever receives this struct owns `fd` and must close it or
// store it in a cursor.
struct OpenedFolder {
  int fd;
  std::uint64_t device;
  std::uint64_t inode;
};

// `name` below `folder` opened as a folder, with its identity. Context
// "open directory".
std::expected<OpenedFolder, IoError> open_folder(int folder, const char* name, int flags) {
  // O_DIRECTORY makes the open fail on anything but a folder. `flags` carries the link rule:
  // callers pass O_NOFOLLOW for a name met in the tree, and 0 for the root and for "..".
  const auto opened =
      posix::retry_eintr([&] { return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags); });
  if (!opened.ok()) return fail(opened.error, "open directory");
  struct stat info {};
  if (::fstat(opened.value, &info) != 0) {
    // errno is copied before the descriptor is closed, because the close may overwrite it.
    const int error = errno;
    posix::close_fd(opened.value);
    return fail(error, "open directory");
  }
  return OpenedFolder{opened.value, static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

// The root is the one place where a link is followed, since the caller chose that path. Its
// identity becomes the first element of `ids_`, which therefore stays one longer than `trail_`:
// the root has an id but no trail name.
std::expected<TreeCursor, IoError> TreeCursor::open(const fs::path& root) {
  auto opened = open_folder(AT_FDCWD, root.c_str(), 0);
  if (!opened) return std::unexpected(opened.error());
  return TreeCursor(opened->fd, {opened->device, opened->inode}, root);
}

// A folder that already exists is a failure here (EEXIST), so success means this call made it. The
// mode is still narrowed by the process's umask.
std::expected<TreeCursor, IoError> TreeCursor::create_new(const fs::path& path, bool owner_only) {
  const mode_t mode = owner_only ? posix::kPrivateFolderMode : posix::kFolderMode;
  const auto made = posix::retry_eintr([&] { return ::mkdir(path.c_str(), mode); });
  if (!made.ok()) return fail(made.error, "create directory");
  posix::record_disk_change(testing::DiskEventKind::MakeDirectory, path);
  // The new folder is opened by path in a second step, so a failure here leaves the made folder on
  // disk.
  return open(path);
}

// Moves the cursor one folder down. The child is opened before anything is changed, so when the
// open fails the cursor still stands where it was.
std::expected<void, IoError> TreeCursor::enter(std::string_view name) {
  // A name holding a separator or ".." could reach outside the current folder, and O_NOFOLLOW
  // guards just the last component of a path. Hence names are checked before they reach a system
  // call.
  if (!posix::is_single_component(name)) return fail(EINVAL, "open directory");
  const std::string child(name);
  auto opened = open_folder(fd_of(handle_), child.c_str(), O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  // The new handle is stored and the old one closed in one step. From here `handle_`, `trail_` and
  // `ids_` must change together, as leave() compares against `ids_` and path() is built from
  // `trail_`.
  posix::close_fd(fd_of(std::exchange(handle_, opened->fd)));
  trail_.push_back(child);
  ids_.push_back({opened->device, opened->inode});
  return {};
}

// Like enter(), but a missing folder is made first. An existing one is accepted, so repeating the
// call after leaving the folder again is harmless.
std::expected<void, IoError> TreeCursor::enter_or_make(std::string_view name) {
  if (!posix::is_single_component(name)) return fail(EINVAL, "create directory");
  const std::string child(name);
  const auto made =
      posix::retry_eintr([&] { return ::mkdirat(fd_of(handle_), child.c_str(), posix::kFolderMode); });
  // EEXIST says that the name is taken, not that it is a folder. The open below settles that: a
  // file or a link under this name makes it fail.
  if (!made.ok() && made.error != EEXIST) return fail(made.error, "create directory");
  // This must come before the handle is exchanged, because the record names the child relative to
  // its parent.
  if (made.ok()) posix::record_disk_change_at(testing::DiskEventKind::MakeDirectory, fd_of(handle_), child);
  auto opened = open_folder(fd_of(handle_), child.c_str(), O_NOFOLLOW);
  // The failure is given this method's own context, so that a caller sees one step, "create
  // directory", whichever half failed.
  if (!opened) return fail(opened.error().code, "create directory");
  posix::close_fd(fd_of(std::exchange(handle_, opened->fd)));
  trail_.push_back(child);
  ids_.push_back({opened->device, opened->inode});
  return {};
}

// Moves the cursor one folder up, keeping no handles of the parents: the parent is reopened
// through ".." and accepted if its identity matches the one noted on the way down.
std::expected<void, IoError> TreeCursor::leave() {
  // At the root there is no noted parent to compare with, so going higher is refused. A non-empty
  // trail also guarantees the two ids that the index below needs.
  if (trail_.empty()) return fail(EINVAL, "open directory");
  auto opened = open_folder(fd_of(handle_), "..", 0);
  if (!opened) return std::unexpected(opened.error());
  // ".." is wherever the folder sits now: a folder moved since it was
  // entered must not take the walk into someone else's tree.
  if (FolderId{opened->device, opened->inode} != ids_[ids_.size() - 2]) {
    // The cursor has not been touched yet, so after ESTALE it still holds the folder it was asked
    // to leave.
    posix::close_fd(opened->fd);
    return fail(ESTALE, "open directory");
  }
  posix::close_fd(fd_of(std::exchange(handle_, opened->fd)));
  trail_.pop_back();
  ids_.pop_back();
  return {};
}

// `folders` counts from the cursor's root, not from the current folder. The shared beginning is
// kept and just the rest is walked: from a/b/c to a/b/d/e, `common` is 2, so the cursor leaves c
// and then enters d and e.
std::expected<void, IoError> TreeCursor::go_to(std::span<const std::string> folders) {
  std::size_t common = 0;
  while (common < trail_.size() && common < folders.size() && trail_[common] == folders[common]) ++common;
  // leave() shortens `trail_` by one on success, which is what ends this loop. A failure here or
  // below returns at once, with the cursor at the folder it had reached.
  while (trail_.size() > common) {
    if (auto left = leave(); !left) return left;
  }
  for (std::size_t i = common; i < folders.size(); ++i) {
    if (auto entered = enter(folders[i]); !entered) return entered;
  }
  return {};
}

// Gives the entries in the order readdir yields them, unsorted. `before_kind` may be empty;
// otherwise it runs after a name is read and before its kind is looked up, so it can act between
// those two steps.
std::expected<std::vector<DirectoryEntry>, IoError> TreeCursor::list(
    const std::function<void(std::string_view name)>& before_kind) const {
  // A descriptor of its own: the listing's read position must not be shared
  // with the cursor's, which later listings of this folder start from.
  const auto opened =
      posix::retry_eintr([&] { return ::openat(fd_of(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) return fail(opened.error, "open directory");
  // On success the stream takes over the descriptor, and closedir releases both. On failure the
  // descriptor is still ours, hence the explicit close.
  DIR* stream = ::fdopendir(opened.value);
  if (stream == nullptr) {
    const int error = errno;
    posix::close_fd(opened.value);
    return fail(error, "open directory");
  }
  // Declared right after the stream is known to be good, so the error returns inside the loop
  // close it too.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
  std::vector<DirectoryEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before the call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(errno, "read directory");
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (before_kind) before_kind(name);
    // The kind is looked up relative to the stream's own descriptor and without following links,
    // so a link is judged as itself and not as its target.
    auto kind = posix::kind_at(::dirfd(stream), entry->d_name, LinkRule::NoFollow, "read metadata");
    if (!kind) return std::unexpected(std::move(kind.error()));
    // An entry for which no kind comes back is left out, and the listing goes on.
    if (*kind) out.push_back({std::string(name), **kind});
  }
}

std::expected<std::vector<DirectoryEntry>, IoError> TreeCursor::list_recorded() const {
  return posix::list_folder_records(fd_of(handle_));
}

// The outer result carries a failure and the inner optional a kind that could not be given, so
// callers must test both.
std::expected<std::optional<EntryKind>, IoError> TreeCursor::kind_of(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "inspect path");
  return posix::kind_at(fd_of(handle_), std::string(name).c_str(), LinkRule::NoFollow, "inspect path");
}

std::expected<ReadFile, IoError> TreeCursor::open_file(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "open file");
  return ReadFile::open_at(fd_of(handle_), std::string(name).c_str());
}

// Makes a file that must not exist yet and hands its descriptor to the returned NewFile, which
// closes it.
std::expected<NewFile, IoError> TreeCursor::create_file(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "create file");
  // The injected failure is taken before the open, so nothing is left on disk when it fires.
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Create); fault != 0)
    return fail(fault, "create file");
  const std::string child(name);
  // O_EXCL together with O_CREAT turns an existing name, a link included, into EEXIST, so no
  // present file is opened or cut short here.
  const auto opened = posix::retry_eintr([&] {
    return ::openat(fd_of(handle_), child.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, posix::kFileMode);
  });
  if (!opened.ok()) return fail(opened.error, "create file");
  posix::record_disk_change_at(testing::DiskEventKind::Create, fd_of(handle_), child);
  return NewFile(opened.value);
}

// Carries P14 (docs/stores.md).
std::expected<void, IoError> TreeCursor::replace_file(std::string_view name, std::string_view temporary,
                                                      std::span<const std::byte> bytes) const {
  // Only `name` is checked here; create_file() checks `temporary`. Doing this first means a bad
  // target name leaves no temporary file behind.
  if (!posix::is_single_component(name)) return fail(EINVAL, "rename temporary file");
  auto file = create_file(temporary);
  // The temporary is not removed on this path: when the error is EEXIST, the file belongs to
  // someone else.
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string from(temporary);
  const std::string to(name);
  // Used from the moment the temporary is ours until it has been renamed. The unlink's own result
  // is dropped so that the caller sees the error that stopped the replacement.
  const auto removing_temporary = [&](IoError error) -> std::expected<void, IoError> {
    (void)::unlinkat(fd_of(handle_), from.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  // The order write, sync, close, rename matters: the content must be on disk before the name
  // points to it, or a crash could leave `name` with missing data. Until the rename, the old file
  // is untouched.
  if (auto written = file->write_all(bytes); !written) return removing_temporary(std::move(written.error()));
  if (auto synced = file->sync(); !synced) return removing_temporary(std::move(synced.error()));
  if (auto closed = file->close(); !closed) return removing_temporary(std::move(closed.error()));
  const int fault = posix::take_file_fault(testing::FileFaultStep::Rename);
  // An injected fault is shaped like a failed system call, so it runs through the same cleanup as
  // a real one.
  const auto renamed = fault != 0 ? posix::SysResult<int>{-1, fault} : posix::retry_eintr([&] {
    return ::renameat(fd_of(handle_), from.c_str(), fd_of(handle_), to.c_str());
  });
  if (!renamed.ok()) return removing_temporary(IoError{renamed.error, "rename temporary file"});
  const fs::path shown = path();
  posix::record_rename(shown / from, shown / to);
  // The rename is durable once the folder is flushed. An error from this step is returned although
  // the new content already stands under `name`, so a failure does not prove that the old file is
  // still there.
  return posix::flush_handle(fd_of(handle_), "flush directory", testing::DiskEventKind::DirectoryFlush,
                             &shown);
}

std::expected<void, IoError> TreeCursor::remove_file(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "remove file");
  const std::string child(name);
  // unlinkat acts on the name itself, so for a link the link goes and its target stays.
  const auto removed = posix::retry_eintr([&] { return ::unlinkat(fd_of(handle_), child.c_str(), 0); });
  if (!removed.ok()) return fail(removed.error, "remove file");
  posix::record_disk_change_at(testing::DiskEventKind::Unlink, fd_of(handle_), child);
  return {};
}

std::expected<void, IoError> TreeCursor::remove_empty_directory(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "remove directory");
  const std::string child(name);
  // AT_REMOVEDIR makes unlinkat behave as rmdir: a folder with entries in it is refused, and
  // nothing is removed recursively.
  const auto removed =
      posix::retry_eintr([&] { return ::unlinkat(fd_of(handle_), child.c_str(), AT_REMOVEDIR); });
  if (!removed.ok()) return fail(removed.error, "remove directory");
  posix::record_disk_change_at(testing::DiskEventKind::RemoveDirectory, fd_of(handle_), child);
  return {};
}

// Opens the file for appending and makes it if absent. The mode matters just when the file is
// made; an existing file keeps its permissions.
std::expected<AppendFile, IoError> TreeCursor::open_append(std::string_view name, bool owner_only) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "open record file");
  const std::string file_name(name);
  const mode_t mode = owner_only ? posix::kPrivateFileMode : posix::kFileMode;
  const auto opened = posix::retry_eintr([&] {
    // O_APPEND puts each write at the current end of the file, also after another writer has
    // extended it. O_NOFOLLOW refuses a link under this name.
    return ::openat(fd_of(handle_), file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  });
  if (!opened.ok()) return fail(opened.error, "open record file");
  posix::record_disk_change_at(testing::DiskEventKind::Create, fd_of(handle_), file_name);
  return AppendFile(opened.value);
}

// Asks whether path() still leads to the folder held. An open handle outlives both removal and
// renaming, so neither shows up as a failed call on the handle alone.
bool TreeCursor::still_present() const {
  struct stat held {};
  // A link count of zero means the folder was removed while held open.
  if (::fstat(fd_of(handle_), &held) != 0 || held.st_nlink == 0) return false;
  struct stat named {};
  // Links are followed because the root may have been opened through one. A failing lookup counts
  // as not present, whatever its cause.
  if (posix::status_at(AT_FDCWD, path().c_str(), LinkRule::Follow, named) != 0) return false;
  return FolderId{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)} ==
         ids_.back();
}

// Joins names without asking the disk, so the result is the route taken and can be out of date if
// a folder was moved since; still_present() tests for that.
fs::path TreeCursor::path() const {
  fs::path out = root_;
  for (const auto& folder : trail_) out /= folder;
  return out;
}

// Unlike enter_or_make(), an existing name is an error and the cursor stays where it is.
std::expected<void, IoError> TreeCursor::make_directory(std::string_view name) const {
  if (!posix::is_single_component(name)) return fail(EINVAL, "create directory");
  const std::string child(name);
  const auto made =
      posix::retry_eintr([&] { return ::mkdirat(fd_of(handle_), child.c_str(), posix::kFolderMode); });
  if (!made.ok()) return fail(made.error, "create directory");
  posix::record_disk_change_at(testing::DiskEventKind::MakeDirectory, fd_of(handle_), child);
  return {};
}

// Moves an entry from this cursor's folder into that of `to`, which may be the same cursor for a
// plain rename. An existing `new_name` makes it fail instead of being overwritten.
std::expected<void, IoError> TreeCursor::rename_no_replace(std::string_view name, const TreeCursor& to,
                                                           std::string_view new_name) const {
  if (!posix::is_single_component(name) || !posix::is_single_component(new_name))
    return fail(EINVAL, "rename");
  const std::string from_name(name);
  const std::string to_name(new_name);
  // The fault is matched on both full paths, so they are built for the question even though the
  // rename itself goes through handles.
  if (const int fault = posix::take_rename_fault(path() / from_name, to.path() / to_name); fault != 0) {
    return fail(fault, "rename");
  }
  if (const int error =
          posix::rename_no_replace_at(fd_of(handle_), from_name.c_str(), fd_of(to.handle_), to_name.c_str());
      error != 0)
    return fail(error, "rename");
  posix::record_rename(path() / from_name, to.path() / to_name);
  return {};
}

// -1 marks a cursor without a handle; the destructor skips it, so the descriptor is closed once,
// by the new owner.
TreeCursor::TreeCursor(TreeCursor&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      trail_(std::move(other.trail_)),
      ids_(std::move(other.ids_)),
      root_(std::move(other.root_)) {}

TreeCursor& TreeCursor::operator=(TreeCursor&& other) noexcept {
  // Without this test, self-assignment would close the very handle it is about to keep.
  if (this != &other) {
    if (handle_ >= 0) posix::close_fd(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    trail_ = std::move(other.trail_);
    ids_ = std::move(other.ids_);
    root_ = std::move(other.root_);
  }
  return *this;
}

TreeCursor::~TreeCursor() {
  if (handle_ >= 0) posix::close_fd(fd_of(handle_));
}

// Carries P2 (docs/stores.md).
std::expected<TreeSyncResult, IoError> sync_file_tree(const fs::path& root) {
  auto cursor = TreeCursor::open(root);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The cursor is local, so its handle is closed on return, whichever way the sync ends.
  return sync_file_tree(*cursor);
}

namespace {

// Why kTreeFlushedOneByOneUpTo is 64: a file's or folder's fsync costs a
// journal commit and a device cache flush, about a millisecond apiece; a
// syncfs costs one of each (about 20 ms on a quiet disk) but also writes
// every other program's dirty data there, which under other writers took up
// to a second and more. The cost above the data is per entry, not per byte
// (either way the tree's bytes are written once), so the count decides: 64
// flushes stay within a few times a quiet syncfs and far below a busy one,
// while a tree of thousands of files would pay thousands of round trips.
static_assert(kTreeFlushedOneByOneUpTo == 64);

// A file or folder of the tree, by the folders from the cursor's root down to
// it; a folder's own name is the last of them.
struct TreeEntry {
  // For a walk started in a, the file a/b/x is stored as folders {a, b} with file "x", and the
  // folder a/b as {a, b} with an empty file. That is the form go_to() takes.
  std::vector<std::string> folders;
  std::string file;  // empty for a folder
};

}  // namespace

// Makes the tree below the cursor durable, either entry by entry or by flushing the file system.
// On success, and on a refusal once the walk is over, the cursor is back at its start; after an
// error it may stand elsewhere in the tree.
std::expected<TreeSyncResult, IoError> sync_file_tree(TreeCursor& cursor) {
  TreeSyncResult result;
  // Where the walk starts, kept before it moves the cursor; the start is the
  // tree's first folder.
  const std::vector<std::string> start = cursor.trail_;
  // The starting folder is entered first, so it is flushed as well and counts towards the limit.
  std::vector<TreeEntry> entries{{start, {}}};
  bool many = false;
  auto walked = walk_tree(cursor, [&](const std::vector<std::string>& folders, const DirectoryEntry& entry) {
    // After a refusal the remaining calls return at once and no further folder is descended into.
    if (result.refused) return false;
    if (entry.kind != EntryKind::Directory && entry.kind != EntryKind::File) {
      // Anything but a file or folder stops the sync before a flush is made. `folders` is relative
      // to the start, so for folders {a, b} and an entry s, `refused` becomes "a/b/s".
      std::string relative;
      for (const auto& folder : folders) relative += folder + '/';
      result.refused = relative + entry.name;
      return false;
    }
    // With a limit of 64, the start and 63 entries are still flushed singly; one entry more sets
    // `many`, and it stays set. Gathering then stops, but the walk goes on, since a later entry
    // may still have to be refused.
    many = many || entries.size() >= kTreeFlushedOneByOneUpTo;
    if (!many) {
      std::vector<std::string> path = start;
      path.insert(path.end(), folders.begin(), folders.end());
      if (entry.kind == EntryKind::Directory) {
        path.push_back(entry.name);
        entries.push_back({std::move(path), {}});
      } else {
        entries.push_back({std::move(path), entry.name});
      }
    }
    return entry.kind == EntryKind::Directory;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // A refusal is a result, not an error, so callers must look at `refused` before taking the tree
  // as durable.
  if (result.refused) return result;
  if (!many) {
    // Every file, then every folder, so the files' names are durable too;
    // each reached through the cursor's handles, never through a link.
    for (const bool files : {true, false}) {
      for (const TreeEntry& entry : entries) {
        // The first pass has `files` true and skips entries with an empty file name, the folders;
        // the second skips the others.
        if (entry.file.empty() == files) continue;
        // Entries lie in walk order, so neighbours mostly share folders and go_to() has few steps
        // to make.
        if (auto moved = cursor.go_to(entry.folders); !moved)
          return std::unexpected(std::move(moved.error()));
        if (!files) {
          const fs::path folder = cursor.path();
          if (auto synced = posix::flush_handle(fd_of(cursor.handle_), "flush directory",
                                                testing::DiskEventKind::DirectoryFlush, &folder);
              !synced)
            return std::unexpected(std::move(synced.error()));
          continue;
        }
        auto opened =
            posix::open_file_at(fd_of(cursor.handle_), entry.file.c_str(), O_RDONLY, LinkRule::NoFollow);
        if (!opened) return std::unexpected(std::move(opened.error()));
        const fs::path file = cursor.path() / entry.file;
        auto synced = posix::flush_handle(opened->fd, "flush file", testing::DiskEventKind::FileFlush, &file);
        // Closed before the flush result is looked at, so that a failed flush does not leak the
        // descriptor.
        posix::close_fd(opened->fd);
        if (!synced) return std::unexpected(std::move(synced.error()));
      }
    }
    // The flushes moved the cursor about, and the caller gets it back where it was handed over.
    if (auto back = cursor.go_to(start); !back) return std::unexpected(std::move(back.error()));
    return result;
  }
  // One flush of the whole file system, which writes the tree's data and
  // metadata together, and whatever else is dirty there. The walk ended back
  // where it started, whose handle the cursor holds.
  int error = posix::take_file_fault(testing::FileFaultStep::Sync);
  // An injected fault takes the place of the flush, and the real one is then not made.
  if (error == 0) error = posix::flush_file_system(fd_of(cursor.handle_));
  if (error != 0) return fail(error, "flush file system");
  posix::record_disk_event(testing::DiskEventKind::TreeFlush, cursor.path());
  return result;
}

std::expected<ReadFile, IoError> ReadFile::open_no_follow(const fs::path& path) {
  return open_at(AT_FDCWD, path.c_str());
}

// Kind and size come from the metadata returned with the opened file, so no second lookup by name
// can describe a different one. The size is that at opening and is not updated.
std::expected<ReadFile, IoError> ReadFile::open_at(std::intptr_t folder, const char* name) {
  auto opened = posix::open_file_at(fd_of(folder), name, O_RDONLY, LinkRule::NoFollow);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ReadFile(opened->fd, posix::kind_of_mode(opened->info.st_mode),
                  static_cast<std::uint64_t>(opened->info.st_size));
}

// May give fewer bytes than asked for; callers loop until it returns 0, which means the end of the
// file unless `out` was empty.
std::expected<std::size_t, IoError> ReadFile::read(std::span<std::byte> out) {
  const auto got = posix::retry_eintr([&] { return ::read(fd_of(handle_), out.data(), out.size()); });
  if (!got.ok()) return fail(got.error, "read file");
  return static_cast<std::size_t>(got.value);
}

std::expected<std::string, IoError> ReadFile::read_to_end() {
  std::string out;
  // The size at opening serves just to avoid repeated growth of the string; what is read decides
  // its final length.
  out.reserve(static_cast<std::size_t>(size_));
  if (auto read = posix::read_to_end(fd_of(handle_), out); !read)
    return std::unexpected(std::move(read.error()));
  return out;
}

// Carries C10 (docs/stores.md).
std::optional<fs::path> ReadFile::reopening_path() const {
  // A closed or moved-from object has no descriptor to ask about.
  if (handle_ < 0) return std::nullopt;
  return posix::reopening_path_of(fd_of(handle_));
}

std::expected<void, IoError> ReadFile::sync() { return posix::flush_handle(fd_of(handle_), "sync file"); }

ReadFile::ReadFile(ReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    // The current descriptor is released first; overwriting `handle_` would leak it.
    close();
    handle_ = std::exchange(other.handle_, -1);
    kind_ = other.kind_;
    size_ = other.size_;
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

// Resetting `handle_` makes a second call do nothing, so assignment and the destructor can both
// rely on it.
void ReadFile::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(fd_of(handle_));
    handle_ = -1;
  }
}

// Success means that all bytes were written, not that they are durable; that takes sync().
std::expected<void, IoError> NewFile::write_all(std::span<const std::byte> bytes) {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Write); fault != 0)
    return fail(fault, "write file");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t written = 0;
  const int error = posix::write_fully(fd_of(handle_), text, written);
  // `written` is filled in on failure too, so a partly completed write is recorded before its
  // error is returned.
  if (written > 0 && posix::recording_every_change())
    posix::record_write_at(fd_of(handle_), text.substr(0, written));
  if (error != 0) return fail(error, "write file");
  return {};
}

std::expected<void, IoError> NewFile::sync() { return posix::flush_handle(fd_of(handle_), "flush file"); }

// Lets the caller see an error that the destructor would drop. A second call succeeds without
// doing anything.
std::expected<void, IoError> NewFile::close() {
  if (handle_ == -1) return {};
  // Linux releases the descriptor even when close fails: report, never retry.
  const int fd = fd_of(std::exchange(handle_, -1));
  // EINTR is taken as success, because the descriptor is already gone by then.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno, "close file");
  return {};
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) posix::close_fd(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Reached with an open handle when close() was not called, as on an early error return; the close
// result is lost here.
NewFile::~NewFile() {
  if (handle_ != -1) posix::close_fd(fd_of(handle_));
}

// Takes a path, so links in its parent folders are followed; a link as the last component is
// itself removed.
std::expected<void, IoError> remove_file(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::unlink(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove file");
  posix::record_disk_change(testing::DiskEventKind::Unlink, path);
  return {};
}

std::expected<void, IoError> remove_empty_directory(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::rmdir(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove directory");
  posix::record_disk_change(testing::DiskEventKind::RemoveDirectory, path);
  return {};
}

}  // namespace movra::platform
