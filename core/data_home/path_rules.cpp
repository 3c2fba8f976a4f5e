// Component splitting and lexical normalization of data home paths, for both
// path rule sets, so the Windows rules are exercised on every build.

#include "core/data_home/path_rules.hpp"

#include <cstddef>
#include <vector>

#include "core/text/ascii_case.hpp"
#include "platform/platform_info.hpp"

namespace movra {

PathStyle native_path_style() noexcept {
  return platform::kWindowsPathRules ? PathStyle::Windows : PathStyle::Posix;
}

namespace {

enum class PrefixKind { None, Disk, Unc, Device, Verbatim };

struct Components {
  std::string_view prefix;
  PrefixKind prefix_kind = PrefixKind::None;
  bool physical_root = false;
  std::vector<std::string_view> names;  // everything after prefix and root, "." and ".." included
};

using text::is_ascii_letter;

bool is_separator(char c, PathStyle style, bool verbatim) noexcept {
  if (style == PathStyle::Posix) {
    return c == '/';
  }
  return c == '\\' || (!verbatim && c == '/');
}

// Length of the component that starts at `from`: up to the next separator or
// the end.
std::size_t component_length(std::string_view path, std::size_t from, bool verbatim) {
  std::size_t end = from;
  while (end < path.size() && !is_separator(path[end], PathStyle::Windows, verbatim)) {
    ++end;
  }
  return end - from;
}

// Server and share after `from` ("server\share"); answers the length of the
// text they span, with the separator between them. `share_empty` tells a
// missing share.
std::size_t server_and_share(std::string_view path, std::size_t from, bool verbatim, bool& server_empty,
                             bool& share_empty) {
  const std::size_t server = component_length(path, from, verbatim);
  server_empty = server == 0;
  std::size_t span = server;
  share_empty = true;
  if (from + server < path.size()) {
    const std::size_t share = component_length(path, from + server + 1, verbatim);
    share_empty = share == 0;
    if (share > 0) {
      span += 1 + share;
    }
  }
  return span;
}

// Splits off a Windows prefix: the text of the prefix and its kind.
void split_windows_prefix(std::string_view path, Components& out) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // A verbatim prefix must be written with backslashes only: with "/"
    // its meaning would change, so it is then read as UNC.
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") {
      out.prefix_kind = PrefixKind::Verbatim;
      const std::string_view rest = path.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        bool server_empty = false;
        bool share_empty = false;
        const std::size_t span = server_and_share(path, 8, true, server_empty, share_empty);
        out.prefix = path.substr(0, 8 + span);
      } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
                 (rest.size() == 2 || rest[2] == '\\')) {
        out.prefix = path.substr(0, 6);
      } else {
        out.prefix = path.substr(0, 4 + component_length(path, 4, true));
      }
      return;
    }
    if (path.size() >= 4 && path[2] == '.' && is_sep(path[3])) {
      out.prefix_kind = PrefixKind::Device;
      out.prefix = path.substr(0, 4 + component_length(path, 4, false));
      return;
    }
    bool server_empty = false;
    bool share_empty = false;
    const std::size_t span = server_and_share(path, 2, false, server_empty, share_empty);
    if (!server_empty && !share_empty) {
      out.prefix_kind = PrefixKind::Unc;
      out.prefix = path.substr(0, 2 + span);
    }
    return;
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    out.prefix_kind = PrefixKind::Disk;
    out.prefix = path.substr(0, 2);
  }
}

Components split(std::string_view path, PathStyle style) {
  Components out;
  if (style == PathStyle::Windows) {
    split_windows_prefix(path, out);
  }
  const bool verbatim = out.prefix_kind == PrefixKind::Verbatim;
  std::size_t pos = out.prefix.size();
  if (pos < path.size() && is_separator(path[pos], style, verbatim)) {
    out.physical_root = true;
  }
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos], style, verbatim)) {
      ++pos;
    }
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end], style, verbatim)) {
      ++end;
    }
    if (end > pos) {
      out.names.push_back(path.substr(pos, end - pos));
    }
    pos = end;
  }
  return out;
}

char separator_of(PathStyle style) noexcept { return style == PathStyle::Posix ? '/' : '\\'; }

bool ends_with_separator(std::string_view text, PathStyle style) noexcept {
  return !text.empty() && is_separator(text.back(), style, false);
}

}  // namespace

bool is_absolute_path(std::string_view path, PathStyle style) {
  const Components parts = split(path, style);
  if (style == PathStyle::Posix) {
    return parts.physical_root;
  }
  switch (parts.prefix_kind) {
    case PrefixKind::None:
      return false;
    case PrefixKind::Disk:
      return parts.physical_root;
    case PrefixKind::Unc:
    case PrefixKind::Device:
    case PrefixKind::Verbatim:
      return true;
  }
  return false;
}

std::string normalize_path_lexically(std::string_view path, PathStyle style) {
  const Components parts = split(path, style);
  // UNC and device prefixes imply a root even when none is written.
  const bool root =
      parts.physical_root || parts.prefix_kind == PrefixKind::Unc || parts.prefix_kind == PrefixKind::Device;
  std::vector<std::string_view> kept;
  for (const std::string_view name : parts.names) {
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(name);
  }
  std::string out(parts.prefix);
  if (root) {
    out.push_back(separator_of(style));
  }
  for (const std::string_view name : kept) {
    out = join_path(out, name, style);
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name, PathStyle style) {
  std::string out(base);
  const bool bare_drive =
      style == PathStyle::Windows && base.size() == 2 && is_ascii_letter(base[0]) && base[1] == ':';
  if (!out.empty() && !ends_with_separator(out, style) && !bare_drive) {
    out.push_back(separator_of(style));
  }
  out.append(name);
  return out;
}

}  // namespace movra
