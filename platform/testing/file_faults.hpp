#pragma once
// Faults and races for the tests of code that writes files: while one of these
// lives, a step of the file layer (platform/fs.hpp, own_folders.hpp,
// directory_handle.hpp, foreign_trees.hpp, file_lock.hpp) fails as a full disk, a read-only
// device or a lost rename would, or runs a test's code where another process
// could act. Each backend defines them beside the state its steps consult, so
// they hold for every caller in the process, whatever thread it writes on.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace movra::platform::testing {

// While one lives, the next AppendFile::write in the process writes at most
// `bytes_before_failure` bytes and then fails with `code`, as a full disk
// would. One write only; later writes go through.
class ScopedAppendWriteFault {
 public:
  ScopedAppendWriteFault(std::size_t bytes_before_failure, int code) noexcept;
  ScopedAppendWriteFault(const ScopedAppendWriteFault&) = delete;
  ScopedAppendWriteFault& operator=(const ScopedAppendWriteFault&) = delete;
  ~ScopedAppendWriteFault();
};

// While one lives, the `nth` call (from 1) in the process of one step of the
// file layer fails with `code` (ENOSPC, EROFS, EIO...) before it reaches the
// OS: Create is the creation of a new file (exclusive writes, atomic
// replacement, TreeCursor::create_file), Write a write to it, Sync a
// flush of a file, a folder or a whole tree (sync_file_tree), Rename the
// rename of an atomic replacement (rename_no_replace has ScopedRenameFault).
// One fault at a time; later calls go through.
enum class FileFaultStep { Create, Write, Sync, Rename };
class ScopedFileFault {
 public:
  ScopedFileFault(FileFaultStep step, int code, unsigned nth = 1) noexcept;
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
  ~ScopedFileFault();
};

// While one lives, every call in the process of the file layer's step `step`
// (as ScopedFileFault counts them) first runs `before` on the calling thread:
// where a test pauses a child process in the middle of a write to kill it
// there. Not for concurrent use.
class ScopedFileStepHook {
 public:
  ScopedFileStepHook(FileFaultStep step, std::function<void()> before);
  ScopedFileStepHook(const ScopedFileStepHook&) = delete;
  ScopedFileStepHook& operator=(const ScopedFileStepHook&) = delete;
  ~ScopedFileStepHook();

 private:
  FileFaultStep step_;
  std::function<void()> before_;
};

// While one lives, every sync_directory in the process fails with `code`
// ("flush directory"), as a device that refuses the flush would.
class ScopedDirectorySyncFault {
 public:
  explicit ScopedDirectorySyncFault(int code) noexcept;
  ScopedDirectorySyncFault(const ScopedDirectorySyncFault&) = delete;
  ScopedDirectorySyncFault& operator=(const ScopedDirectorySyncFault&) = delete;
  ~ScopedDirectorySyncFault();
};

// While one lives, rename_no_replace calls (TreeCursor's too) for which
// `fails` returns true fail with `code` instead of renaming. Not for
// concurrent use.
class ScopedRenameFault {
 public:
  ScopedRenameFault(
      std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> fails,
      int code);
  ScopedRenameFault(const ScopedRenameFault&) = delete;
  ScopedRenameFault& operator=(const ScopedRenameFault&) = delete;
  ~ScopedRenameFault();
};

// While one lives, list_directory calls `between` with the folder and an
// entry's name after reading the name and before reading the entry's kind,
// where another process may remove it. Not for concurrent use.
class ScopedListingHook {
 public:
  explicit ScopedListingHook(
      std::function<void(const std::filesystem::path& folder, std::string_view name)> between);
  ScopedListingHook(const ScopedListingHook&) = delete;
  ScopedListingHook& operator=(const ScopedListingHook&) = delete;
  ~ScopedListingHook();

 private:
  std::function<void(const std::filesystem::path&, std::string_view)> between_;
};

// While one lives, every lock call of FileLock (and so of FolderLock) in the
// process on a lock file for which `refused` is true (every one when it is
// empty) fails with ENOLCK before it reaches the OS, as on a network file
// system without its lock service. Opening lock files still works. Making
// one forgets which stores warned that they go uncoordinated, so each warns
// again once, as in a fresh process. One at a time; not for concurrent use
// with its own construction.
class ScopedLockRefusal {
 public:
  explicit ScopedLockRefusal(std::function<bool(const std::filesystem::path& lock_file)> refused = {});
  ScopedLockRefusal(const ScopedLockRefusal&) = delete;
  ScopedLockRefusal& operator=(const ScopedLockRefusal&) = delete;
  ~ScopedLockRefusal();

 private:
  std::function<bool(const std::filesystem::path&)> refused_;
};

// Forgets which stores told their platform::UncoordinatedWarning in this
// process (ScopedLockRefusal does it on construction).
void forget_uncoordinated_warnings() noexcept;

// While one lives, FileLock::open in the process meets every lock file as a
// process that may not write it does (another user's file, a read-only
// mount): the open for writing fails with EACCES before it reaches the OS,
// so the file is opened for reading only, and a missing one is not created.
class ScopedReadOnlyLockFiles {
 public:
  ScopedReadOnlyLockFiles() noexcept;
  ScopedReadOnlyLockFiles(const ScopedReadOnlyLockFiles&) = delete;
  ScopedReadOnlyLockFiles& operator=(const ScopedReadOnlyLockFiles&) = delete;
  ~ScopedReadOnlyLockFiles();
};

// Sets the process's file creation mask (e.g. 022, the common default) while
// it lives and restores the previous one.
class ScopedCreationMask {
 public:
  explicit ScopedCreationMask(unsigned mask) noexcept;
  ScopedCreationMask(const ScopedCreationMask&) = delete;
  ScopedCreationMask& operator=(const ScopedCreationMask&) = delete;
  ~ScopedCreationMask();

 private:
  unsigned previous_;
};

}  // namespace movra::platform::testing
