/*
 * Computes one SHA-256 digest over a whole object folder, and flushes such folders to disk. A walk
 * first collects every folder and file as a relative path and refuses links and special files; the
 * entries are then sorted, and each one feeds a type tag, its normalized path and, for a file, its
 * length and bytes into a single hash. Path-based entry points open a cursor and share the rest
 * with the cursor-based ones. Any change to the order, tags or encoding changes the digest of
 * every object.
 */
#include "algorithm-packages/objects/object_digest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/text/unicode.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::size_t kReadBuffer = 256 << 10;  // stays in cache between the copy and the hash

AlgorithmPackageError integrity(std::string message) {
  return {AlgorithmPackageErrorKind::IntegrityMismatch, std::move(message)};
}

std::expected<void, AlgorithmPackageError> hash_file(digest::Sha256& hash, platform::ReadFile& file,
                                                     std::vector<std::byte>& buffer) {
  // Swapped for a link or a FIFO since it was listed: never read it.
  if (file.kind() == EntryKind::Symlink)
    return std::unexpected(integrity("package object contains a symbolic link"));
  if (file.kind() != EntryKind::File)
    return std::unexpected(integrity("package object contains a special file"));
  // The size is taken once, up front, and the read loop is held to it.
  const std::uint64_t length = file.size();
  std::array<std::uint8_t, 8> prefix{};
  // Least significant byte first, whatever the machine's own byte order: a length of 300 (0x012C)
  // becomes 2C 01 followed by six zero bytes.
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
  hash.update(std::as_bytes(std::span(prefix)));
  std::uint64_t seen = 0;
  while (true) {
    auto got = file.read(buffer);
    if (!got) return std::unexpected(io_error("hash object file", got.error()));
    if (*got == 0) break;
    seen += *got;
    // Stops on the first excess, so a file that keeps growing cannot hold the loop. At exactly
    // `length` the loop reads once more, which is how later growth is noticed.
    if (seen > length) break;
    hash.update(std::span<const std::byte>(buffer.data(), *got));
  }
  // The length went into the digest before the bytes: a file that grew or
  // shrank meanwhile would give a digest of no real tree.
  if (seen != length) {
    // An I/O error and not an integrity mismatch: the file changed during the read, which says
    // nothing about whether its content is right.
    return std::unexpected(
        io_error("hash object file", IoFailure::without_code("file changed size while it was being read")));
  }
  return {};
}

// From folder handles: neither the length of a whole path nor the call
// stack limits the depth of a tree it can hash.
std::expected<void, AlgorithmPackageError> collect(platform::TreeCursor& cursor, const std::string& prefix,
                                                   std::vector<ObjectTreeEntry>& entries) {
  // The callback can only answer true or false, so the reason for a refusal is kept here. It is
  // checked before `walked`, so that the specific message wins.
  std::optional<AlgorithmPackageError> refused;
  auto walked = platform::walk_tree(
      cursor, [&](const std::vector<std::string>& folders, const platform::DirectoryEntry& entry) {
        if (refused) return false;
        switch (entry.kind) {
          case EntryKind::Symlink:
            refused = integrity("package object contains a symbolic link");
            return false;
          case EntryKind::Other:
            refused = integrity("package object contains a special file");
            return false;
          case EntryKind::Directory:
          case EntryKind::File:
            break;
        }
        std::string path = prefix;
        for (const std::string& folder : folders) path += folder + '/';
        path += entry.name;
        // Folders are recorded as well as files, so an empty folder also counts in the digest.
        entries.push_back({std::move(path), entry.kind == EntryKind::Directory});
        return true;
      });
  if (refused) return std::unexpected(std::move(*refused));
  if (!walked) return std::unexpected(io_error("hash object tree", walked.error()));
  return {};
}

// The folders of a relative path and its last component.
std::pair<std::vector<std::string>, std::string> split_path(std::string_view path) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  // For "a/b/c.txt" the slash at 1 yields "a" and start 2, the slash at 3 yields "b" and start 4,
  // and the rest is "c.txt". A path without a slash gives no folders.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    folders.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return {std::move(folders), std::string(path.substr(start))};
}

}  // namespace

bool object_path_less(const std::string& a, const std::string& b) {
  // Names hold no '/', so treating it as the lowest byte orders by component.
  const auto rank = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
  // Plain byte order would put "a.txt" before "a/b", since '.' is 0x2E and '/' is 0x2F; here "a/b"
  // comes first, so a folder's content stays right behind it. The unsigned cast matters too: where
  // char is signed, byte 0xFF would otherwise rank -1 and tie with '/'.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

// Appends to `entries` without clearing or sorting them. Paths are relative to `root` even when
// only a subfolder is walked: for root/lib a file x is recorded as "lib/x".
std::expected<void, AlgorithmPackageError> collect_object_entries(const fs::path& root,
                                                                  const fs::path& folder,
                                                                  std::vector<ObjectTreeEntry>& entries) {
  std::string prefix;
  if (folder != root) prefix = folder.lexically_relative(root).generic_string() + '/';
  auto cursor = platform::TreeCursor::open(folder);
  if (!cursor) return std::unexpected(io_error("hash object tree", cursor.error()));
  return collect(*cursor, prefix, entries);
}

std::expected<std::string, AlgorithmPackageError> compute_object_digest(const fs::path& root) {
  auto cursor = platform::TreeCursor::open(root);
  if (!cursor) return std::unexpected(io_error("hash object tree", cursor.error()));
  return compute_object_digest(*cursor);
}

// On success the cursor is back where it started; an error can leave it in any folder it had
// reached.
std::expected<std::string, AlgorithmPackageError> compute_object_digest(platform::TreeCursor& tree) {
  const std::vector<std::string> base = tree.trail();
  std::vector<ObjectTreeEntry> entries;
  if (auto r = collect(tree, "", entries); !r) return std::unexpected(std::move(r.error()));
  // Folders are listed in no dependable order, so without the sort equal trees could give
  // different digests.
  std::sort(entries.begin(), entries.end(), [](const ObjectTreeEntry& a, const ObjectTreeEntry& b) {
    return object_path_less(a.path, b.path);
  });
  digest::Sha256 hash;
  std::vector<std::byte> buffer(kReadBuffer);
  // The length is explicit because a view built from the bare literal would stop at the zero and
  // be empty.
  const std::string_view zero("\0", 1);
  for (const auto& entry : entries) {
    // The counts 4 and 5 take in the closing zero byte, which parts the tag from the path after
    // it.
    hash.update(entry.is_directory ? std::string_view("dir\0", 4) : std::string_view("file\0", 5));
    // The text a Windows-made tree would give: '/' separators, NFC.
    std::string text = text::nfc(entry.path);
    std::replace(text.begin(), text.end(), '\\', '/');
    hash.update(text);
    hash.update(zero);
    if (entry.is_directory) continue;
    // In path order the cursor moves little from one file's folder to the next.
    auto [folders, name] = split_path(entry.path);
    // Opening uses the raw entry.path, not the normalized text, because the file system knows the
    // file by the name it listed. go_to wants the full trail, so the starting folders go in front:
    // base {"x"} and "lib/a" lead to {"x", "lib"}.
    folders.insert(folders.begin(), base.begin(), base.end());
    if (auto moved = tree.go_to(folders); !moved)
      return std::unexpected(io_error("hash object file", moved.error()));
    auto file = tree.open_file(name);
    if (!file) return std::unexpected(io_error("hash object file", file.error()));
    if (auto r = hash_file(hash, *file, buffer); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto back = tree.go_to(base); !back) return std::unexpected(io_error("hash object tree", back.error()));
  return hash.finish_hex();
}

namespace {

// Chooses the message by the context string of the platform's error, so a context renamed there
// would fall back to the general phrase. A refused special file arrives inside a successful result
// and is turned into an integrity error here.
std::expected<void, AlgorithmPackageError> sync_result(
    const std::expected<platform::TreeSyncResult, platform::IoError>& synced) {
  if (!synced) {
    const auto& context = synced.error().context;
    // A folder that cannot be listed or flushed, or the file system's flush.
    std::string_view phrase = "sync object tree";
    if (context == "read directory") phrase = "sync object entry";
    if (context == "read metadata") phrase = "sync object path";
    if (context == "open file" || context == "flush file") phrase = "sync object file";
    return std::unexpected(io_error(phrase, synced.error()));
  }
  if (synced->refused) return std::unexpected(integrity("package object contains a special file"));
  return {};
}

}  // namespace

std::expected<void, AlgorithmPackageError> sync_object_tree(const fs::path& folder) {
  return sync_result(platform::sync_file_tree(folder));
}

std::expected<void, AlgorithmPackageError> sync_object_tree(platform::TreeCursor& tree) {
  return sync_result(platform::sync_file_tree(tree));
}

}  // namespace movra::packages
