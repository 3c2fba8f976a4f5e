#pragma once

// How processes (and store handles of one process) that share a store folder
// take turns: through one lock file of the folder's own, kept beside the
// folder so that nothing reading the folder can take it for an entry.
//
// Three single-byte locks of that file:
// - content: shared while a reader lists and reads the folder, exclusive
//   while a writer changes what readers see (a swap of renames, a sweep of
//   what an interrupted swap left). A reader thus sees each entry whole and
//   present, the old or the new.
// - gate: taken exclusive by a writer while it waits for the content lock,
//   and for a moment shared by every reader before it takes its own, so a
//   waiting writer holds off new readers and readers in a loop never starve
//   it.
// - saves: shared by every save from its first temporary entry to its end;
//   taken exclusive, never waited for, to remove temporaries that saves left
//   behind. Held, it proves that no save runs anywhere, so every temporary in
//   the folder belongs to a process that is gone.
//
// Locks belong to their open lock file: a killed process loses them, and two
// FolderLocks in one process conflict like two processes.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/file_lock.hpp"

namespace movra::platform {

class FolderLock {
 public:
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

  // Opens (creating when missing) the lock file of `folder`; the folder's
  // parent must exist. Context "open lock file".
  [[nodiscard]] static std::expected<FolderLock, IoError> open(const std::filesystem::path& folder);

  // Waits for the content lock, shared. Context "lock file".
  [[nodiscard]] std::expected<Hold, IoError> read();
  // Waits for the content lock, exclusive, ahead of readers that come later.
  [[nodiscard]] std::expected<Hold, IoError> write();
  // Turns the exclusive content lock `held` (from write()) shared, with no
  // writer let in between.
  [[nodiscard]] std::expected<void, IoError> keep_reading(const Hold& held);
  // Waits for the saves lock, shared, for a save's whole run.
  [[nodiscard]] std::expected<Hold, IoError> save();
  // The saves lock, exclusive, when no save runs in any process; nothing
  // when one does.
  [[nodiscard]] std::expected<std::optional<Hold>, IoError> try_no_saves();

 private:
  explicit FolderLock(std::unique_ptr<FileLock> file) noexcept : file_(std::move(file)) {}
  // Behind a pointer, so a Hold's reference stays good when this moves.
  std::unique_ptr<FileLock> file_;
};

}  // namespace movra::platform
