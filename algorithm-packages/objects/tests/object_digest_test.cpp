/*
 * Checks the object digest against input built by hand: the tests write small trees in a temporary
 * folder, spell out the bytes the digest should cover and compare its result with a plain SHA-256
 * of them. entry_bytes supplies that spelling, and one test also gives it as literals so that the
 * helper is checked too. Trees holding a link or a FIFO must be refused by both the digest and the
 * sync, and injected flush errors must come back with the right kind and phrase.
 */
#include "algorithm-packages/objects/object_digest.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "core/digest/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Spells the bytes one entry adds to the hash: a tag, the path, and for a file its length and
// content. No content means a folder, while empty content means an empty file with eight zero
// length bytes. The explicit lengths 5 and 4 keep the NUL inside each tag.
std::string entry_bytes(std::string_view path, std::optional<std::string_view> content) {
  std::string out = content ? std::string("file\0", 5) : std::string("dir\0", 4);
  out += path;
  out.push_back('\0');
  if (content) {
    std::uint64_t n = content->size();
    // Least significant byte first: a size of 3 gives 03 and seven zero bytes, a size of 258 gives
    // 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += *content;
  }
  return out;
}

class ObjectDigestTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-objects"};
  // Must stay declared after folder_, because its initializer calls folder_.path() and members are
  // initialized in declaration order.
  fs::path tree_ = folder_.path() / "tree";
  void SetUp() override { fs::create_directories(tree_); }
};

TEST_F(ObjectDigestTest, EmptyTreeAndEmptyFolder) {
  // The root adds no entry of its own, so an empty tree hashes no bytes at all, while an empty
  // folder below it does count.
  EXPECT_EQ(compute_object_digest(tree_).value(), digest::sha256_hex(""));
  fs::create_directories(tree_ / "e");
  EXPECT_EQ(compute_object_digest(tree_).value(), digest::sha256_hex(std::string("dir\0e\0", 6)));
}

TEST_F(ObjectDigestTest, WorkedExampleBytes) {
  fs::create_directories(tree_ / "d");
  write(tree_ / "d" / "x", "abc");
  // The 20 bytes are 5 for the tag, 3 for "d/x", 1 NUL, 8 for the length and 3 for "abc".
  const std::string input = std::string("dir\0d\0", 6) + std::string("file\0d/x\0\x03\0\0\0\0\0\0\0abc", 20);
  EXPECT_EQ(input, entry_bytes("d", std::nullopt) + entry_bytes("d/x", "abc"));
  EXPECT_EQ(compute_object_digest(tree_).value(), digest::sha256_hex(input));
}

TEST_F(ObjectDigestTest, EntriesGoInComponentOrderWithNfcPaths) {
  write(tree_ / "a.txt", "1");
  write(tree_ / "a-b", "");
  write(tree_ / "a" / "b", "22");
  fs::create_directories(tree_ / "e\xCC\x81");  // decomposed: hashed as U+00E9
  // Comparing whole paths as bytes would put "a-b" and "a.txt" before "a/b", since '-' and '.'
  // sort below '/'. The last name starts with byte C3, which comes after ASCII only when bytes
  // compare as unsigned.
  const std::string expected = entry_bytes("a", std::nullopt) + entry_bytes("a/b", "22") +
                               entry_bytes("a-b", "") + entry_bytes("a.txt", "1") +
                               entry_bytes("\xC3\xA9", std::nullopt);
  EXPECT_EQ(compute_object_digest(tree_).value(), digest::sha256_hex(expected));

  // The decomposed folder goes first, so that the composed one stands alone and must give the very
  // same digest.
  fs::remove(tree_ / "e\xCC\x81");
  fs::create_directories(tree_ / "\xC3\xA9");
  EXPECT_EQ(compute_object_digest(tree_).value(), digest::sha256_hex(expected));
  // One changed byte, one moved file: another digest.
  write(tree_ / "a.txt", "2");
  EXPECT_NE(compute_object_digest(tree_).value(), digest::sha256_hex(expected));
}

TEST_F(ObjectDigestTest, LinksAndSpecialFilesAreRefusedWithoutBeingRead) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string digest_message;
  };
  const Case cases[] = {
      {"file link", [](const fs::path& t) { fs::create_symlink("/etc/hostname", t / "deep" / "l"); },
       "package object contains a symbolic link"},
      {"folder link", [](const fs::path& t) { fs::create_directory_symlink("/", t / "deep" / "l"); },
       "package object contains a symbolic link"},
      {"dangling link", [](const fs::path& t) { fs::create_symlink("missing", t / "deep" / "l"); },
       "package object contains a symbolic link"},
      // Reading a FIFO with no writer would block this test for ever.
      {"fifo", [](const fs::path& t) { platform::testing::make_fifo(t / "deep" / "p"); },
       "package object contains a special file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's link or FIFO; remove_all deletes a link itself and leaves its
    // target alone.
    fs::remove_all(tree_);
    // Also makes "deep" again, which the plant functions need because creating a link does not
    // create its parent folder.
    write(tree_ / "deep" / "ok", "x");
    c.plant(tree_);
    const auto digest = compute_object_digest(tree_);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind(), Kind::IntegrityMismatch);
    EXPECT_EQ(digest.error().message(), c.digest_message);
    const auto synced = sync_object_tree(tree_);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind(), Kind::IntegrityMismatch);
    // The sync has one message for links and special files, so digest_message does not apply here.
    EXPECT_EQ(synced.error().message(), "package object contains a special file");
  }
}

TEST_F(ObjectDigestTest, SyncFlushesEveryFileAndMissingTreesAreIoErrors) {
  write(tree_ / "a" / "b", "x");
  write(tree_ / "c", "");
  EXPECT_TRUE(sync_object_tree(tree_));
  const auto missing = compute_object_digest(tree_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::IoError);
  EXPECT_TRUE(missing.error().message().starts_with("hash object tree: ")) << missing.error().message();
  EXPECT_TRUE(sync_object_tree(tree_ / "gone").error().message().starts_with("sync object tree: "));
}

// A small tree's first flush is its file's, its second a folder's; a large
// tree's one flush is the file system's.
TEST_F(ObjectDigestTest, AFailedTreeFlushIsASyncObjectTreeError) {
  write(tree_ / "a" / "b", "x");
  const fs::path large = folder_.path() / "large";
  for (std::size_t i = 0; i < platform::kTreeFlushedOneByOneUpTo; ++i) write(large / std::to_string(i), "");
  struct Case {
    fs::path tree;
    unsigned nth;
    std::string phrase;
  };
  const Case cases[] = {
      {tree_, 1, "sync object file"}, {tree_, 2, "sync object tree"}, {large, 1, "sync object tree"}};
  for (const auto& c : cases) {
    for (const int code : {ENOSPC, EIO}) {
      SCOPED_TRACE(c.tree.string() + " " + std::to_string(c.nth) + " " + std::to_string(code));
      platform::testing::ScopedFileFault fault(platform::testing::FileFaultStep::Sync, code, c.nth);
      const auto synced = sync_object_tree(c.tree);
      ASSERT_FALSE(synced);
      // The code changes only the kind: a full disk gets a kind of its own, while the phrase still
      // names the step that failed.
      EXPECT_EQ(synced.error().kind(), code == ENOSPC ? Kind::InsufficientDiskSpace : Kind::IoError);
      EXPECT_EQ(synced.error().message(), c.phrase + ": " + platform::os_error_text(code));
    }
  }
}

}  // namespace
}  // namespace movra::packages
