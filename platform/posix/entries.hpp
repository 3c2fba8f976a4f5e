#pragma once

// Shared by the POSIX backend only: what a folder entry's name may be, and
// its kind from a stat mode.

#include <sys/stat.h>

#include <string_view>

#include "platform/own_folders.hpp"

namespace movra::platform::posix {

// A name a *at call may take: one entry of the folder itself, never a path.
[[nodiscard]] inline bool is_single_component(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

[[nodiscard]] inline EntryKind kind_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

}  // namespace movra::platform::posix
