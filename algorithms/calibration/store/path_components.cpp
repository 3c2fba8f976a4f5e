// The Windows path splitter of artifact paths.
#include "algorithms/calibration/store/path_components.hpp"

#include "core/text/ascii_case.hpp"

namespace movra::algorithms {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The end of the component starting at `at` (the next separator or the end);
// `backslash_only` for verbatim prefixes, in which "/" is an ordinary byte.
std::size_t component_end(std::string_view s, std::size_t at, bool backslash_only) {
  while (at < s.size() && !(backslash_only ? s[at] == '\\' : is_separator(s[at]))) ++at;
  return at;
}

// Length of the prefix `s` starts with, 0 for none.
std::size_t prefix_length(std::string_view s) {
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    // "\\?\" (verbatim; only with backslashes, as Windows reads it)
    if (s.substr(0, 4) == "\\\\?\\") {
      if (s.substr(4, 4) == "UNC\\") {
        const std::size_t server = component_end(s, 8, true);
        return component_end(s, server < s.size() ? server + 1 : server, true);
      }
      if (s.size() >= 6 && text::is_ascii_letter(s[4]) && s[5] == ':') return 6;
      return component_end(s, 4, true);
    }
    // "\\.\device"
    if (s.size() >= 4 && s[2] == '.' && is_separator(s[3])) return component_end(s, 4, false);
    // "\\server\share", both present
    const std::size_t server = component_end(s, 2, false);
    if (server == 2 || server >= s.size()) return 0;
    const std::size_t share = component_end(s, server + 1, false);
    if (share == server + 1) return 0;
    return share;
  }
  if (s.size() >= 2 && text::is_ascii_letter(s[0]) && s[1] == ':') return 2;
  return 0;
}

}  // namespace

std::vector<PathComponent> windows_path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t at = prefix_length(path);
  const bool has_prefix = at > 0;
  if (has_prefix) out.push_back({PathComponentKind::Prefix, std::string(path.substr(0, at))});
  if (at < path.size() && is_separator(path[at])) {
    out.push_back({PathComponentKind::RootDir, "/"});
  } else if (path.substr(at, 1) == "." && (at + 1 == path.size() || is_separator(path[at + 1]))) {
    out.push_back({PathComponentKind::CurDir, "."});
    ++at;
  }
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    const std::size_t end = component_end(path, at, false);
    const std::string_view name = path.substr(at, end - at);
    at = end;
    if (name.empty() || name == ".") continue;
    out.push_back(
        {name == ".." ? PathComponentKind::ParentDir : PathComponentKind::Normal, std::string(name)});
  }
  return out;
}

bool same_windows_path(std::string_view a, std::string_view b) {
  return windows_path_components(a) == windows_path_components(b);
}

}  // namespace movra::algorithms
