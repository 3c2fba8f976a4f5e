/*
 * Runs the folder and file helpers against a real temporary tree, from listing and renaming to
 * removal and flushing. Failures come back as results that carry an errno value, so the error
 * checks compare codes such as ENOTDIR or EEXIST. Events that are hard to time from outside, such
 * as an entry vanishing during a listing or a rename hit by an I/O error, are produced by scoped
 * hooks that stop working when their block ends.
 */
#include "platform/own_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;
using OwnFoldersTest = testing::TempDirTest;

TEST_F(OwnFoldersTest, ListsEntriesWithTheirOwnKinds) {
  fs::create_directory(dir_ / "d");
  write_file(dir_ / "f", "x");
  fs::create_directory_symlink(dir_ / "d", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto listed = list_directory(dir_);
  ASSERT_TRUE(listed.has_value());
  // The checks below go by index, so the entries are put in name order: d, f, fifo, link.
  std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 4U);
  EXPECT_EQ((*listed)[0].kind, EntryKind::Directory);
  EXPECT_EQ((*listed)[1].kind, EntryKind::File);
  EXPECT_EQ((*listed)[2].kind, EntryKind::Other);
  EXPECT_EQ((*listed)[3].kind, EntryKind::Symlink);
  // What is at a path, by the link rule of the call.
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling");
  // An absent entry is a success with an empty optional, not an error, which is why value() can be
  // called on every row. A dangling link is absent when followed but a Symlink when not.
  const std::tuple<const char*, std::optional<EntryKind>, std::optional<EntryKind>> kinds[] = {
      // name, followed, not followed
      {"f", EntryKind::File, EntryKind::File},        {"d", EntryKind::Directory, EntryKind::Directory},
      {"fifo", EntryKind::Other, EntryKind::Other},   {"link", EntryKind::Directory, EntryKind::Symlink},
      {"dangling", std::nullopt, EntryKind::Symlink}, {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& [name, followed, not_followed] : kinds) {
    EXPECT_EQ(entry_kind_if_present(dir_ / name, LinkRule::Follow).value(), followed) << name;
    EXPECT_EQ(entry_kind_if_present(dir_ / name, LinkRule::NoFollow).value(), not_followed) << name;
  }
  // A path that runs through a regular file is reported as an error, unlike a name that is merely
  // missing.
  EXPECT_EQ(entry_kind_if_present(dir_ / "f" / "below", LinkRule::NoFollow).error().code, ENOTDIR);
  EXPECT_EQ(list_directory(dir_ / "f").error().code, ENOTDIR);
  // Only regular files are read: a FIFO never blocks the reader.
  EXPECT_EQ(read_whole_file_following_links(dir_ / "fifo").error().code, EINVAL);
  EXPECT_EQ(read_whole_file_following_links(dir_ / "d").error().code, EISDIR);
  EXPECT_EQ(read_whole_file_following_links(dir_ / "f").value(), "x");
}

// Another process saving through temporary files removes entries while this
// one lists the folder: one gone between the read of the folder and the read
// of its kind is left out, and the listing goes on.
TEST_F(OwnFoldersTest, AnEntryRemovedWhileListingIsLeftOut) {
  write_file(dir_ / "a", "a");
  write_file(dir_ / ".a.tmp", "x");
  fs::create_directories(dir_ / ".staging" / "inner");
  write_file(dir_ / "z", "z");
  std::vector<std::string> met;
  std::vector<std::string> listed;
  {
    // The hook gets each name before its kind is read, so an entry removed here is gone when the
    // listing looks at it. remove_all() is used because `.staging` is a folder with content.
    testing::ScopedListingHook hook([&](const fs::path& folder, std::string_view name) {
      EXPECT_EQ(folder, dir_);
      met.emplace_back(name);
      if (name.starts_with('.')) fs::remove_all(folder / name);
    });
    auto entries = list_directory(dir_);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    for (const auto& entry : *entries) listed.push_back(entry.name);
  }
  std::sort(met.begin(), met.end());
  std::sort(listed.begin(), listed.end());
  // All four names were met but two were listed, so the dotted entries are missing because they
  // vanished, not because the listing skips such names.
  EXPECT_EQ(met, (std::vector<std::string>{".a.tmp", ".staging", "a", "z"}));
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "z"}));
  // Without the hook nothing is called.
  EXPECT_EQ(list_directory(dir_).value().size(), 2U);
  EXPECT_EQ(met.size(), 4U);
}

TEST_F(OwnFoldersTest, RenameNeverReplacesAndCanFailOnDemand) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");  // empty: a plain rename would replace it
  EXPECT_EQ(rename_no_replace(dir_ / "a", dir_ / "b").error().code, EEXIST);
  EXPECT_TRUE(fs::exists(dir_ / "a"));
  {
    // The predicate selects which renames fail with EIO: a to c matches, while b to d goes through
    // to the disk inside the same block.
    testing::ScopedRenameFault fault(
        [&](const fs::path& from, const fs::path&) { return from == dir_ / "a"; }, EIO);
    EXPECT_EQ(rename_no_replace(dir_ / "a", dir_ / "c").error().code, EIO);
    EXPECT_TRUE(rename_no_replace(dir_ / "b", dir_ / "d").has_value());
  }
  // The failed attempt left the source in place and the fault has ended, so the same rename now
  // succeeds.
  EXPECT_TRUE(rename_no_replace(dir_ / "a", dir_ / "c").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "c"));
}

TEST_F(OwnFoldersTest, RemovesATreeWithoutFollowingLinks) {
  fs::create_directories(dir_ / "keep");
  write_file(dir_ / "keep" / "precious", "p");
  fs::create_directories(dir_ / "gone" / "a" / "b");
  write_file(dir_ / "gone" / "a" / "b" / "f", "f");
  // Following this link during the removal would also delete `precious`, which lies outside the
  // removed tree; the link alone must go.
  fs::create_directory_symlink(dir_ / "keep", dir_ / "gone" / "a" / "link");
  remove_tree_quietly(dir_ / "gone");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(read_file(dir_ / "keep" / "precious"), "p");
  remove_tree_quietly(dir_ / "never-was");  // ignored
}

TEST_F(OwnFoldersTest, CreatesResolvesAndRecordsFlushes) {
  EXPECT_TRUE(create_directory_tree(dir_ / "x" / "y").has_value());
  // Repeating the call on an existing tree succeeds. create_new_directory() is stricter: it
  // refuses an existing folder and does not make missing parents.
  EXPECT_TRUE(create_directory_tree(dir_ / "x" / "y").has_value());
  EXPECT_EQ(create_new_directory(dir_ / "x").error().code, EEXIST);
  EXPECT_EQ(create_new_directory(dir_ / "no" / "parent").error().code, ENOENT);
  fs::create_directory_symlink(dir_ / "x", dir_ / "l");
  // The link resolves to x, and y followed by .. steps in and back out, which leaves x. The
  // expected side is made canonical too, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(canonical_path(dir_ / "l" / "." / "y" / "..").value(), fs::canonical(dir_ / "x"));
  EXPECT_EQ(canonical_path(dir_ / "missing").error().code, ENOENT);
  // Started after the folders are made, so that only the flushes of the three calls below are
  // counted.
  testing::ScopedDiskEventRecorder recorder;
  ASSERT_TRUE(write_file_synced(dir_ / "x" / "f", "one").has_value());
  ASSERT_TRUE(write_file_synced(dir_ / "x" / "f", "2").has_value());
  ASSERT_TRUE(sync_directory(dir_ / "x").has_value());
  EXPECT_EQ(read_file(dir_ / "x" / "f"), "2");
  // Each file write adds one flush, whether it creates the file or overwrites it, and none for the
  // folder. The caller has to flush the folder itself, which gives the third event.
  ASSERT_EQ(recorder.events().size(), 3U);
  EXPECT_EQ(recorder.events()[0].kind, testing::DiskEventKind::FileFlush);
  EXPECT_EQ(recorder.events()[2].kind, testing::DiskEventKind::DirectoryFlush);
  EXPECT_EQ(recorder.events()[2].path, dir_ / "x");
}

}  // namespace
}  // namespace movra::platform
