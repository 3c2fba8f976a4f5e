// The integrity check of a native package folder and its path rules.
#include "algorithms/native_package/integrity/integrity.hpp"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "platform/fs.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// The most bytes one read hands to the digest: memory does not grow with a
// file's size.
constexpr std::size_t kReadChunkBytes = 65536;

// Both characters count on every system, so "a\b" splits into the same components as "a/b"
// whichever platform reads the manifest.
bool is_separator(char c) { return c == '/' || c == '\\'; }
using text::is_ascii_letter;

// Paths as messages show them: bytes from the disk that are not UTF-8 show
// as U+FFFD.

std::string os_text(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// The components of a package path below `root`, whatever separator the
// manifest used: '\' would be a file name character here otherwise.
fs::path joined(const fs::path& root, const PackageRelativePath& path) {
  fs::path out = root;
  for (const auto& component : path.components()) out /= component;
  return out;
}

// `path` relative to `root` when it lies below it, component by component.
std::optional<PackageRelativePath> relative_to(const fs::path& root, const fs::path& path) {
  // Whole components are compared, not characters: with root /pkg, the path /pkg/lib gives "lib",
  // while /pkg2/lib fails at "pkg2". Both paths must be canonical, since a ".." or a trailing
  // separator in `root` would count as a component of its own.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // The end test comes first because a path shorter than `root` must not be dereferenced past
    // its last component.
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string text;
  for (; p != path.end(); ++p) {
    if (!text.empty()) text += '/';
    text += p->native();
  }
  return PackageRelativePath::parse(text);
}

// The root itself passes too: nothing is left after the shared components, yet relative_to still
// returns a value.
bool is_below(const fs::path& root, const fs::path& path) { return relative_to(root, path).has_value(); }

// `computed` must be 64 lowercase hex digits, because only the declared side is lowered: a
// declared "AB..." matches a computed "ab...". The length test also bounds std::equal, which is
// given no end for `computed`.
bool digest_matches(std::string_view declared, std::string_view computed) {
  if (declared.size() != 64 || !std::all_of(declared.begin(), declared.end(), text::is_ascii_hex_digit))
    return false;
  return std::equal(declared.begin(), declared.end(), computed.begin(),
                    [](char a, char b) { return text::ascii_lower(a) == b; });
}

// Drops the last component: "lib/x64/core.so" gives "lib/x64", and a file at the top gives the
// empty text. Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned
// count.
PackageRelativePath directory_of(const PackageRelativePath& path) {
  std::string text;
  const auto& components = path.components();
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!text.empty()) text += '/';
    text += components[i];
  }
  return PackageRelativePath::parse(text);
}

// Checks one entry's path, then its bytes through the shared buffer.
std::expected<void, std::string> verify_entry(const fs::path& root, const ReleaseManifestFile& entry,
                                              PackagePathSet& declared, std::vector<std::byte>& buffer) {
  // resolve_package_path applies this rule again, but the path is parsed and put into `declared`
  // before that call, so it has to hold here already.
  if (auto contained = validate_contained_relative_path(entry.path, "integrity file"); !contained) {
    return Failure(std::move(contained.error()));
  }
  PackageRelativePath path = PackageRelativePath::parse(entry.path);
  // Writing a digest into the manifest would change the very bytes it covers, so no entry could
  // ever match.
  if (path == PackageRelativePath::parse(kReleaseManifestName)) {
    return Failure("RELEASE_MANIFEST.json cannot contain its own integrity digest");
  }
  // Duplicates are found on the parsed path, not the written text, so "lib/a" and "lib\a" collide.
  // `path` is moved from here; later messages use entry.path.
  if (!declared.insert(std::move(path)).second)
    return Failure("duplicate integrity path " + bounded_escaped(entry.path));
  auto resolved = resolve_package_path(root, entry.path, "integrity file");
  if (!resolved) return Failure(std::move(resolved.error()));
  std::error_code ec;
  // `ec` needs no look of its own: a failed query returns a type other than regular, so it is
  // refused here along with folders and devices.
  if (fs::status(*resolved, ec).type() != fs::file_type::regular) {
    return Failure("integrity file " + bounded_escaped(entry.path) + " does not exist");
  }
  digest::Sha256 hash;
  std::uint64_t count = 0;
  // Size and digest come from the same single pass, so `count` is the number of bytes actually
  // hashed rather than what the file system reports.
  auto read = platform::read_file_chunks_no_follow(*resolved, buffer, [&](std::span<const std::byte> chunk) {
    hash.update(chunk);
    count += chunk.size();
  });
  if (!read) {
    return Failure("failed to read integrity file " + bounded_escaped(entry.path) + ": " +
                   platform::os_error_text(read.error().code));
  }
  if (count != entry.size) {
    return Failure("integrity file " + bounded_escaped(entry.path) + " has size " + std::to_string(count) +
                   ", expected " + std::to_string(entry.size));
  }
  if (!digest_matches(entry.sha256, hash.finish_hex())) {
    return Failure("integrity file " + bounded_escaped(entry.path) + " failed SHA-256 validation");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_contained_relative_path(std::string_view path,
                                                                  std::string_view label) {
  const auto refuse = [&] {
    return Failure(std::string(label) + " " + std::string(path) + " must be a contained relative path");
  };
  // The empty test must stay first, as front() on an empty view is undefined.
  if (path.empty() || is_separator(path.front())) return refuse();
  // "C:x" is relative to drive C's current folder on the systems that have
  // drives: a prefix, refused everywhere so every system gives one verdict.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return refuse();
  bool first = true;
  // `start` may equal the size, so a trailing separator yields one last empty component: "a/" is
  // read as "a" at 0 and "" at 2, then `start` becomes 3 and the loop ends. Empty components and a
  // later "." pass; ".." is refused only as a whole component, so "..a" passes.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (component == ".." || (first && component == ".")) return refuse();
    first = false;
    start = end + 1;
  }
  return {};
}

std::expected<fs::path, std::string> resolve_package_path(const fs::path& root, std::string_view path,
                                                          std::string_view label) {
  if (auto contained = validate_contained_relative_path(path, label); !contained) {
    return Failure(std::move(contained.error()));
  }
  std::error_code ec;
  // canonical() needs an existing target and follows each link, so the containment test below
  // judges the real location. With root /pkg and /pkg/lib linking to /opt/lib, "lib/a" becomes
  // /opt/lib/a and is refused, although its text looked contained.
  fs::path canonical = fs::canonical(joined(root, PackageRelativePath::parse(path)), ec);
  if (ec) return Failure(std::string(label) + " " + std::string(path) + " does not exist: " + os_text(ec));
  if (!is_below(root, canonical)) {
    return Failure(std::string(label) + " " + std::string(path) + " escapes the package root");
  }
  return canonical;
}

std::expected<void, std::string> scan_package_directory(const fs::path& root,
                                                        const PackageRelativePath& directory, bool recursive,
                                                        PackagePathSet& files) {
  const fs::path folder = joined(root, directory);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return Failure("failed to inspect package directory " + text::path_shown(folder) + ": " + os_text(ec));
  // A failed increment sets `ec` and turns the iterator into the end one, so the loop stops as if
  // the folder were finished; the test after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path full = it->path();
    // symlink_status looks at the link itself; status would report the target's type and the
    // symlink case would never be reached.
    const fs::file_status status = fs::symlink_status(full, ec);
    if (ec) return Failure("failed to inspect package path " + text::path_shown(full) + ": " + os_text(ec));
    switch (status.type()) {
      case fs::file_type::symlink:
        return Failure("package path " + text::path_shown(full) + " must not be a symbolic link");
      case fs::file_type::directory:
        if (recursive) {
          auto relative = relative_to(root, full);
          if (!relative)
            return Failure("package path " + text::path_shown(full) + " escapes the package root");
          // The sub-folder is passed relative to the package root, not to `directory`, so every
          // level adds paths of the same form to the one shared set.
          if (auto r = scan_package_directory(root, *relative, true, files); !r) return r;
        }
        continue;
      case fs::file_type::regular: {
        auto relative = relative_to(root, full);
        if (!relative) return Failure("package path " + text::path_shown(full) + " escapes the package root");
        if (*relative != PackageRelativePath::parse(kReleaseManifestName)) files.insert(std::move(*relative));
        continue;
      }
      // Sockets, pipes, devices and unknown types fail the scan rather than being skipped.
      default:
        return Failure("package path " + text::path_shown(full) + " is not a regular file or directory");
    }
  }
  if (ec)
    return Failure("failed to inspect package directory " + text::path_shown(folder) + ": " + os_text(ec));
  return {};
}

std::expected<PackagePathSet, std::string> collect_runtime_files(const fs::path& root,
                                                                 const PackageRelativePath& directory,
                                                                 bool recursive) {
  PackagePathSet files;
  if (auto r = scan_package_directory(root, directory, recursive, files); !r)
    return Failure(std::move(r.error()));
  return files;
}

std::expected<void, std::string> verify_package_integrity(const fs::path& root,
                                                          std::span<const ReleaseManifestFile> files,
                                                          std::string_view native_library,
                                                          std::string_view resource_root) {
  // Filled by verify_entry as it goes; once the loop ends, each path in it has passed the size and
  // digest checks.
  PackagePathSet declared;
  declared.reserve(files.size());
  std::vector<std::byte> buffer(kReadChunkBytes);
  for (const ReleaseManifestFile& entry : files) {
    if (auto r = verify_entry(root, entry, declared, buffer); !r) return r;
  }

  // Only the library's own folder is listed, without its sub-folders, so files lying beside the
  // library must be declared as well.
  auto required =
      collect_runtime_files(root, directory_of(PackageRelativePath::parse(native_library)), false);
  if (!required) return Failure(std::move(required.error()));
  auto resources = collect_runtime_files(root, PackageRelativePath::parse(resource_root), true);
  if (!resources) return Failure(std::move(resources.error()));
  // Paths already present stay behind in `resources`, so the size counts distinct files: 2 beside
  // the library and 5 resources with 2 in common make 5.
  required->merge(*resources);

  // More required files than declared paths settles the verdict early, but
  // the message must still name every undeclared file, so they are always
  // gathered in full.
  if (required->size() <= declared.size() &&
      std::all_of(required->begin(), required->end(), [&](const auto& p) { return declared.contains(p); })) {
    return {};
  }
  std::vector<PackageRelativePath> undeclared;
  for (const auto& path : *required) {
    if (!declared.contains(path)) undeclared.push_back(path);
  }
  // The set has no fixed order, so sorting gives the same message for the same package on each
  // run.
  std::sort(undeclared.begin(), undeclared.end());
  std::string list;
  for (const auto& path : undeclared) {
    if (!list.empty()) list += ", ";
    list += path.text();
  }
  return Failure("package " + text::path_shown(root) +
                 " does not declare required runtime integrity files: " + list);
}

}  // namespace movra::algorithms
