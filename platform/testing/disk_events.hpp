#pragma once
// What the file layer flushed to disk and renamed, in order, for the tests and
// benchmarks that check which flushes and renames a write makes and whether a
// flush comes before the rename that publishes it. Each backend defines the
// recorder beside the point its flushes and renames report to.

#include <filesystem>
#include <string>
#include <vector>

namespace movra::platform::testing {

// While one lives, every flush to disk and every rename that the file layer
// makes is recorded in the order it completed: "file" for a file's content
// (write_file_synced, the temporary file of an atomic replacement or
// exclusive write, NewFile::sync, ReadFile::sync; the last two know no path
// and record an empty one), "directory" for sync_directory (the folder flush
// of an atomic replacement included), "tree" for sync_file_tree (its root),
// "rename" for rename_no_replace and the rename of an atomic replacement (the
// target). One recorder at a time; read events() once the recorded work has
// returned.
class ScopedDiskEventRecorder {
 public:
  struct Event {
    std::string kind;            // "file", "directory", "tree", "rename"
    std::filesystem::path path;  // for a rename, its target
  };
  ScopedDiskEventRecorder();
  ScopedDiskEventRecorder(const ScopedDiskEventRecorder&) = delete;
  ScopedDiskEventRecorder& operator=(const ScopedDiskEventRecorder&) = delete;
  ~ScopedDiskEventRecorder();
  [[nodiscard]] const std::vector<Event>& events() const noexcept { return events_; }

 private:
  std::vector<Event> events_;
};

}  // namespace movra::platform::testing
