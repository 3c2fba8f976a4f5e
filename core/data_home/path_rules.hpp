#pragma once
// Lexical path rules for the data home: which paths count as absolute and the
// normal form a data home is stored in. std::filesystem cannot serve here: its
// lexically_normal keeps a trailing separator and it only knows the rules of
// the platform it was built for, while both rule sets must be testable.

#include <string>
#include <string_view>

namespace movra {

// Posix: "/" is the only separator, a leading "/" is the root, no prefixes.
// Windows: "\" and "/" separate (only "\" after a verbatim prefix "\\?\"),
// with drive ("C:"), UNC ("\\server\share"), device ("\\.\COM1") and verbatim
// ("\\?\C:", "\\?\UNC\server\share", "\\?\name") prefixes; output uses "\".
enum class PathStyle { Posix, Windows };

// The rules of the platform this library was built for.
[[nodiscard]] PathStyle native_path_style() noexcept;

// Posix: starts with "/". Windows: a drive prefix followed by a root
// ("C:\data"), or any UNC, device or verbatim prefix; "C:data" and "\data"
// are not absolute. The empty path is not absolute.
[[nodiscard]] bool is_absolute_path(std::string_view path, PathStyle style);

// Rebuilds the path from its components without touching the file system:
// prefixes are kept as written, the root becomes one separator, "." is
// dropped, ".." removes the last plain name appended so far (and is dropped
// when there is none, so it never climbs above the root), plain names are
// joined with the style's separator. The result has no repeated and no
// trailing separator (the root alone stays a separator).
[[nodiscard]] std::string normalize_path_lexically(std::string_view path, PathStyle style);

// Appends one relative name to `base` with the style's separator, adding none
// when `base` is empty, already ends in a separator or is a bare drive ("C:").
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name, PathStyle style);

}  // namespace movra
