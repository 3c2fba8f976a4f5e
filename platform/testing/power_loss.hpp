#pragma once
// The disks a power loss could leave behind during one operation, built from
// what the file layer recorded of it (disk_events.hpp, every change), so a
// test can check a store on each of them.
//
// The model is the weakest that POSIX file systems promise: a file's data is
// on the disk once the file was flushed (fsync); a folder's entries (a file
// or folder created, renamed in or out, removed) once that folder was flushed;
// a syncfs makes everything durable (the trees under test live on one file
// system). Folders are written independently of each other, in no order.
// It is kept per inode, not per path: each file and folder has what is on the
// disk (durable) and what the live system shows; a flush copies the live side
// of one inode to its durable side. So a folder moved to another parent keeps
// the files already flushed in it, and a later flush of the folder under its
// new name still counts for the folder itself.
//
// A crash after an event leaves each inode that is not flushed ("dirty") either
// as it was last flushed or as it is live. All 2^n mixes are too many; the
// states built are: none written (only what was flushed survives), each dirty
// folder written alone, all but one dirty folder written, and all written
// (the live tree). That holds the cases where one folder's change reached the
// disk and another's that it depends on did not. A file is written (with its
// live data) only in the last two kinds. Identical disks are given once.
//
// A folder that is durable in two parents (a rename across folders of which
// only the target was written) appears under both names, as a copy; one that
// is in neither is lost with everything in it, as an inode no entry reaches
// is on a real file system until a repair finds it. The tree before the
// operation is taken as durable as it is. Only regular files and folders are
// modelled.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/disk_events.hpp"

namespace movra::platform::testing {

// One disk a power loss could leave.
struct CrashState {
  std::size_t events_done = 0;      // how many of the recorded events had completed
  bool operation_returned = false;  // after the last event: what the operation reported stands
  std::string description;          // where the power went and what reached the disk, for messages
};

class DiskModel;

// Records every change and flush of the file layer below `root` (an existing
// folder) from construction to finish().
class PowerLossRecorder {
 public:
  explicit PowerLossRecorder(const std::filesystem::path& root);
  PowerLossRecorder(const PowerLossRecorder&) = delete;
  PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;
  ~PowerLossRecorder();

  // Stops recording and replays the events on the snapshot taken at
  // construction. Fails with a text when an event does not fit the model or
  // when the model's live tree is not the real one (a change made outside
  // the file layer, or a file step that does not report).
  [[nodiscard]] std::expected<void, std::string> finish();

  // After finish(): every distinct state, in the order of the crash points.
  [[nodiscard]] const std::vector<CrashState>& states() const noexcept { return states_; }
  // Makes state `index` below the empty folder `into`, which stands for the root.
  void materialize(std::size_t index, const std::filesystem::path& into) const;
  [[nodiscard]] const std::vector<ScopedDiskEventRecorder::Event>& events() const noexcept { return events_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<DiskModel> snapshot_;
  std::optional<ScopedDiskEventRecorder> recorder_;
  std::vector<ScopedDiskEventRecorder::Event> events_;
  std::vector<CrashState> states_;
  std::vector<std::string> trees_;  // the materialized form of each state
};

// Where the disks of check_power_loss_states are made: a memory file system
// where there is one this process may write in (the checks flush like the
// code they check, and on a disk hundreds of states would take minutes), else
// the temporary folder.
[[nodiscard]] std::filesystem::path power_loss_disk_parent();

// Runs `operation` (which changes the tree below `root`) under a
// PowerLossRecorder, then hands each state to `check`, made in a fresh folder
// `disk` that stands for `root` (on a memory file system where there is one). The number of states checked,
// or the recorder's failure.
[[nodiscard]] std::expected<std::size_t, std::string> check_power_loss_states(
    const std::filesystem::path& root, const std::function<void()>& operation,
    const std::function<void(const std::filesystem::path& disk, const CrashState& state)>& check);

}  // namespace movra::platform::testing
