#pragma once
// Relative paths of calibration artifacts split the way Windows splits them,
// on every platform: a record written on one system names its artifact the
// same way on another. "/" and "\" both separate; a root, a drive ("C:"), a
// UNC share ("\\server\share"), the "\\?\" and "\\.\" prefixes and a leading
// "." are components of their own kinds, so a path rule can refuse them by
// kind. Paths on disk are built from the normal names alone, joined with "/",
// so no "\" ever reaches a POSIX file system.

#include <string>
#include <string_view>
#include <vector>

namespace movra::algorithms {

enum class PathComponentKind {
  Prefix,     // "C:", "\\server\share", "\\?\...", "\\.\..."
  RootDir,    // a separator right after the prefix, or at the start
  CurDir,     // a leading "." (later ones are dropped)
  ParentDir,  // ".."
  Normal,     // a name
};

struct PathComponent {
  PathComponentKind kind;
  std::string text;  // the name; the prefix as written; ".", ".." or "/" (either separator)
  bool operator==(const PathComponent&) const = default;
};

// The components of `path`. Repeated and trailing separators add nothing.
[[nodiscard]] std::vector<PathComponent> windows_path_components(std::string_view path);

// Two paths compare equal when their components do (letter case counts):
// "artifacts\a.yaml" equals "artifacts//./a.yaml".
[[nodiscard]] bool same_windows_path(std::string_view a, std::string_view b);

}  // namespace movra::algorithms
