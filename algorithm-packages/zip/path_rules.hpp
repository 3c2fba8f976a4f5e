#pragma once

// The path rules of package trees, shared by ZIP extraction and the release
// manifest's declared paths: a path stays inside its root, every component
// is a name Windows can hold too, and two paths that differ only by case or
// Unicode form are one path (they would be on a case-insensitive disk).

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"

namespace movra::packages::zip {

// Folded form of a leading part of a path -> its NFC form. One per
// extraction or per manifest.
struct PathAliasRegistry {
  std::unordered_map<std::string, std::string> forms;
};

// Not empty; not ending in ' ' or '.'; no byte below 0x20 and none of
// '"' '*' ':' '<' '>' '?' '|'; its stem (up to the first '.'), ASCII
// upper-cased, not CON, PRN, AUX, NUL, nor COM or LPT followed by one of
// 1-9, '¹', '²', '³'.
[[nodiscard]] bool is_portable_windows_component(std::string_view component) noexcept;

// The components of a relative path split at '/': a leading "." counts as
// a component (and is not a plain name); later "." and empty components do
// not count.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// Neither "." nor "..".
[[nodiscard]] bool is_plain_name(std::string_view component) noexcept;

// True when some component is not a plain name, not valid UTF-8 or not portable.
[[nodiscard]] bool has_non_portable_component(std::string_view path);

// Not empty, no NUL, no backslash, no leading '/', no leading "//" and no
// ':' as second character (longer than one character), and every component
// a plain, portable UTF-8 name. Fails InvalidManifest
// "{label} must be a contained relative path".
[[nodiscard]] std::expected<void, AlgorithmPackageError> check_contained_relative_path(std::string_view label,
                                                                                       std::string_view path);

// Records every leading part of `path` (its NFC and folded forms) and tells
// whether one of them aliases an earlier, different one: false on a
// conflict or a component that is not a plain name. A component that is not
// valid UTF-8 fails InvalidArchive "package paths must be valid UTF-8".
[[nodiscard]] std::expected<bool, AlgorithmPackageError> register_path_aliases(std::string_view path,
                                                                               PathAliasRegistry& registry);

// Unicode Normalization Form C of valid UTF-8.
[[nodiscard]] std::string nfc_form(std::string_view text);
// NFC of the full case folding (no Turkic rules) of the NFC form.
[[nodiscard]] std::string folded_form(std::string_view text);

}  // namespace movra::packages::zip
