// Path rules over utf8proc's normalization and case folding.

#include "algorithm-packages/zip/path_rules.hpp"

#include <utf8proc.h>

#include <cstdlib>

#include "algorithm-packages/zip/failure_texts.hpp"
#include "core/text/utf8.hpp"

namespace movra::packages::zip {
namespace {

// Splits paths at '/' and judges the pieces one by one, so a single bad component refuses the
// whole path. check_contained_relative_path looks at the raw bytes first and at the components
// after that. register_path_aliases relies on no earlier check: it tests plain names and UTF-8
// itself before it asks for the NFC and folded forms. The state kept between calls is the caller's
// registry, so paths that are to be compared must go through the same one.
std::string map_utf8(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
  if (length < 0 || out == nullptr) {
    std::free(out);            // NOLINT(cppcoreguidelines-no-malloc): utf8proc allocates with malloc
    return std::string(text);  // only invalid UTF-8 fails, and callers check it first
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
  return result;
}

// The backslash is not in this set; check_contained_relative_path looks for it in the path as a
// whole.
constexpr std::string_view kForbidden = "\"*:<>?|";

bool is_device_name(std::string_view stem) {
  std::string upper(stem);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
    return true;
  }
  if (upper.size() < 4 || (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT")) {
    return false;
  }
  // The rest is compared as a string because a superscript digit takes two bytes in UTF-8. "COM10"
  // leaves "10" and "COM0" leaves "0", so neither counts as a device.
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xc2\xb9" ||
         digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

}  // namespace

std::string nfc_form(std::string_view text) { return map_utf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Folding can split a character that NFC had joined: U+01F0 folds to "j" plus U+030C. The outer
// NFC pass joins them again, so equal names end as equal bytes.
std::string folded_form(std::string_view text) {
  return nfc_form(map_utf8(nfc_form(text), UTF8PROC_CASEFOLD));
}

bool is_portable_windows_component(std::string_view component) noexcept {
  // Windows drops trailing dots and spaces, so "a." would land on "a". This also refuses "." and
  // "..".
  if (component.empty() || component.back() == ' ' || component.back() == '.') {
    return false;
  }
  for (const char c : component) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // control characters and every non-ASCII name would fail.
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Without a dot, find gives npos and the whole name is the stem. "nul.tar.gz" has the stem "nul"
  // and is refused.
  return !is_device_name(component.substr(0, component.find('.')));
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // start is 0 in the first round alone, so "./a//b/./c/" gives ".", "a", "b", "c". A ".." is
    // kept wherever it stands, for the callers to refuse. A leading '/' leaves no trace here,
    // which is why absolute paths need their own test.
    if (start == 0 ? !piece.empty() : (!piece.empty() && piece != ".")) {
      components.push_back(piece);
    }
    if (end == std::string_view::npos) {
      return components;
    }
    start = end + 1;
  }
}

bool is_plain_name(std::string_view component) noexcept {
  return !component.empty() && component != "." && component != "..";
}

bool has_non_portable_component(std::string_view path) {
  for (const auto component : path_components(path)) {
    if (!is_plain_name(component) || !text::is_valid_utf8(component) ||
        !is_portable_windows_component(component)) {
      return true;
    }
  }
  return false;
}

std::expected<void, AlgorithmPackageError> check_contained_relative_path(std::string_view label,
                                                                         std::string_view path) {
  // The empty test must come first, since front() needs at least one character. A trailing '/' is
  // accepted, as "dir/" has the one component "dir".
  const bool contained = !path.empty() && path.find('\0') == std::string_view::npos &&
                         path.find('\\') == std::string_view::npos && path.front() != '/' &&
                         !(path.size() > 1 && (path.starts_with("//") || path[1] == ':')) &&
                         !path_components(path).empty() && !has_non_portable_component(path);
  if (!contained) {
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidManifest,
                                                 std::string(label) + " must be a contained relative path"));
  }
  return {};
}

std::expected<bool, AlgorithmPackageError> register_path_aliases(std::string_view path,
                                                                 PathAliasRegistry& registry) {
  std::string nfc;
  std::string folded;
  for (const auto component : path_components(path)) {
    if (!is_plain_name(component)) {
      return false;
    }
    if (!text::is_valid_utf8(component)) {
      return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive,
                                                   std::string(failure_text::kInvalidUtf8)));
    }
    if (!nfc.empty()) {
      nfc += '/';
      folded += '/';
    }
    nfc += nfc_form(component);
    folded += folded_form(component);
    // try_emplace leaves an existing value alone. After "Lib/a" has stored "lib" -> "Lib", the
    // path "lib/b" finds "Lib" where it has "lib" and is a conflict. The same spelling again is
    // none, so an exact repeat of a path returns true.
    const auto [at, added] = registry.forms.try_emplace(folded, nfc);
    if (!added && at->second != nfc) {
      return false;
    }
  }
  return true;
}

}  // namespace movra::packages::zip
