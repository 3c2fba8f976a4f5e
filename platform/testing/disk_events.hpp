#pragma once
// What the file layer flushed to disk and renamed, in order, for the tests and
// benchmarks that check which flushes and renames a write makes and whether a
// flush comes before the rename that publishes it; and, for the power-loss
// model of power_loss.hpp, every other change it made to the file system.
// Each backend defines the recorder beside the point its file steps report to.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace movra::platform::testing {

// What one recorded event is.
enum class DiskEventKind {
  // Flushes: a file's content (write_file_synced, the temporary file of an
  // atomic replacement or exclusive write, NewFile::sync, ReadFile::sync; the
  // last two know no path and record an empty one), a folder's entries
  // (sync_directory, the folder flush of an atomic replacement included), a
  // whole tree (sync_file_tree, its root).
  FileFlush,
  DirectoryFlush,
  TreeFlush,
  // rename_no_replace and the rename of an atomic replacement: `path` is the
  // target, `from` (EveryChange) the source.
  Rename,
  // Changes, recorded with Scope::EveryChange only: a file opened with
  // creation (it exists afterwards, with what it held if it was there),
  // `bytes` written at `offset`, a file cut or grown to `offset` bytes, a
  // folder made, a file or link removed, a folder removed.
  Create,
  Write,
  Truncate,
  MakeDirectory,
  Unlink,
  RemoveDirectory,
};

// "file", "directory", "tree", "rename", "create", "write", "truncate",
// "mkdir", "unlink", "rmdir": how lists of events show the kind.
[[nodiscard]] constexpr std::string_view to_text(DiskEventKind kind) noexcept {
  switch (kind) {
    case DiskEventKind::FileFlush:
      return "file";
    case DiskEventKind::DirectoryFlush:
      return "directory";
    case DiskEventKind::TreeFlush:
      return "tree";
    case DiskEventKind::Rename:
      return "rename";
    case DiskEventKind::Create:
      return "create";
    case DiskEventKind::Write:
      return "write";
    case DiskEventKind::Truncate:
      return "truncate";
    case DiskEventKind::MakeDirectory:
      return "mkdir";
    case DiskEventKind::Unlink:
      return "unlink";
    case DiskEventKind::RemoveDirectory:
      return "rmdir";
  }
  return "?";
}

// While one lives, every flush to disk and every rename that the file layer
// makes is recorded in the order it completed. One recorder at a time; read
// events() once the recorded work has returned.
//
// With Scope::EveryChange it also records each change the file layer makes
// (the change kinds above). Every path is then absolute, with its folder's
// links resolved, and the flushes of open files carry theirs.
class ScopedDiskEventRecorder {
 public:
  enum class Scope { FlushesAndRenames, EveryChange };
  struct Event {
    DiskEventKind kind = DiskEventKind::FileFlush;
    std::filesystem::path path;  // for a rename, its target
    std::filesystem::path from;  // a rename's source (EveryChange)
    std::uint64_t offset = 0;    // a write's position, a truncation's length
    std::string bytes;           // what a write wrote
  };
  explicit ScopedDiskEventRecorder(Scope scope = Scope::FlushesAndRenames);
  ScopedDiskEventRecorder(const ScopedDiskEventRecorder&) = delete;
  ScopedDiskEventRecorder& operator=(const ScopedDiskEventRecorder&) = delete;
  ~ScopedDiskEventRecorder();
  [[nodiscard]] const std::vector<Event>& events() const noexcept { return events_; }

 private:
  std::vector<Event> events_;
};

}  // namespace movra::platform::testing
