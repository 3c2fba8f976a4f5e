#pragma once

// How processes (and store handles of one process) that share a store folder
// take turns: through one lock file of the folder's own, kept beside the
// folder so that nothing reading the folder can take it for an entry.
//
// Three single-byte locks of that file, listed in the order they are taken:
// whoever holds one of them takes only a later one, never an earlier.
// - saves: shared by every save from its first temporary entry to its end;
//   taken exclusive, never waited for, to remove temporaries that saves left
//   behind. Held, it proves that no save runs anywhere, so every temporary in
//   the folder belongs to a process that is gone.
// - gate: taken exclusive by a request for the exclusive content lock while
//   it waits for it, and for a moment shared by every request for the shared
//   one before it takes its own, so a waiting writer holds off new readers
//   and readers in a loop never starve it.
// - content: shared while a reader lists and reads the folder, exclusive
//   while a writer changes what readers see (a swap of renames, a sweep of
//   what an interrupted swap left). A reader thus sees each entry whole and
//   present, the old or the new.
//
// Waiting: every request waits at most kDeadline in all (its gate and
// content stages share it), by the one rule of file_lock.hpp, then fails
// with LockError::Kind::Busy ("lock file {path} is held by another
// process"): a process stopped while it holds a lock holds up the others
// for that long, never for good. What a store does then is its own: a load
// reads without the lock, a save gives up.
//
// Locks belong to their open lock file: a killed process loses them, and two
// FolderLocks in one process conflict like two processes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/file_lock.hpp"

namespace movra::platform {

class FolderLock {
 public:
  // How long one request waits for the holds of other processes. Longer than
  // the package store's catalog lock: an exclusive hold spans two renames, a
  // folder flush and the removal of the old record's folder, and a flush on a
  // busy disk takes a while.
  static constexpr std::chrono::milliseconds kDeadline{2000};

  // A held lock; dropping it releases it. Movable, not copyable. Must not
  // outlive its FolderLock.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class FolderLock;
    Hold(FileLock* file, std::uint64_t offset) noexcept : file_(file), offset_(offset) {}
    void release() noexcept;
    FileLock* file_ = nullptr;
    std::uint64_t offset_ = 0;
  };

  // The lock file of `folder`: ".<folder's name>.lock" in its parent.
  [[nodiscard]] static std::filesystem::path lock_file_of(const std::filesystem::path& folder);

  // Opens (creating when missing) the lock file of `folder` with
  // FileLock::open: never through a link, and for reading only where this
  // process may not write it. The folder's parent must exist. Errors:
  // FileLock::open's (NotRegularFile, Failed).
  [[nodiscard]] static std::expected<FolderLock, LockError> open(const std::filesystem::path& folder);

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_->path(); }
  // Whether exclusive locks can be taken (the lock file is open for writing).
  [[nodiscard]] bool writable() const noexcept { return file_->writable(); }
  // Whether this handle made the lock file (FileLock::created): someone
  // removed the one there was, and a save that locked it may still run, so
  // what lies in the folder proves nothing about who is gone.
  // Carries F8 (docs/stores.md).
  [[nodiscard]] bool made_anew() const noexcept { return file_->created(); }

  // The content lock, shared, through the gate. Errors: Busy, Unsupported,
  // Failed.
  [[nodiscard]] std::expected<Hold, LockError> lock_content_shared();
  // The content lock, exclusive, holding the gate while it waits. Errors:
  // Busy, Unsupported, ReadOnly, Failed.
  [[nodiscard]] std::expected<Hold, LockError> lock_content_exclusive();
  // Turns the exclusive content lock `held` (from lock_content_exclusive)
  // shared in one step, with no writer let in between; never waits.
  [[nodiscard]] std::expected<void, LockError> share_content(const Hold& held);
  // The saves lock, shared, for a save's whole run. Errors as
  // lock_content_shared's.
  [[nodiscard]] std::expected<Hold, LockError> lock_saves_shared();
  // The saves lock, exclusive, when no save runs in any process (one
  // attempt); nothing when one does. Errors: Unsupported, ReadOnly, Failed.
  [[nodiscard]] std::expected<std::optional<Hold>, LockError> try_lock_saves_exclusive();

  // Removes the entries `names` of the folder (the temporaries that saves
  // make: staging folders, temporary files; a link is removed, never
  // followed) when no save runs in any process (try_lock_saves_exclusive),
  // so that each of them belongs to a save that is gone. Quiet: false, and
  // nothing removed, while a save runs, when the lock cannot be taken (a
  // file system without locks included), or when this handle made the lock
  // file (made_anew: a save of the removed one proves nothing); what cannot
  // be removed stays for a later call.
  bool remove_what_dead_saves_left(std::span<const std::string> names);

 private:
  FolderLock(std::filesystem::path folder, std::unique_ptr<FileLock> file) noexcept
      : folder_(std::move(folder)), file_(std::move(file)) {}
  std::filesystem::path folder_;
  // Behind a pointer, so a Hold's reference stays good when this moves.
  std::unique_ptr<FileLock> file_;
};

// A store's one warning that its lock file refuses locks (a LockError of
// kind Unsupported: the file system keeps none), so that processes sharing
// the data home go uncoordinated: "{store}: {refusal}; processes that share
// this data home are not coordinated", told once per process for each store
// name, however many instances open the store.
class UncoordinatedWarning {
 public:
  explicit UncoordinatedWarning(std::string store) : store_(std::move(store)) {}
  // Hands the warning to `sink` the first time in the process only (a call
  // without a sink tells nobody and counts for nothing); thread-safe.
  void tell(const LockError& refusal, const std::function<void(const std::string&)>& sink) const;

 private:
  std::string store_;
};

}  // namespace movra::platform
