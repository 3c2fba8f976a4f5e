#pragma once

// Shared by the POSIX backend only: what a folder entry's name may be, its
// kind from a stat mode, and the modes every entry is made with.

#include <sys/stat.h>

#include <string_view>

#include "platform/own_folders.hpp"

namespace movra::platform::posix {

// A name a *at call may take: one entry of the folder itself, never a path.
[[nodiscard]] inline bool is_single_component(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The modes of every folder and file the SDK makes, before the process's
// creation mask, whichever call makes it: a data home whose users share a
// group and a mask that keeps group write (002) stays writable to all of
// them, so one member can replace, sweep or uninstall what another made.
// What holds private data is its owner's alone (rule F7 of the stores
// page).
inline constexpr mode_t kFolderMode = 0777;
inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

[[nodiscard]] inline EntryKind kind_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

}  // namespace movra::platform::posix
