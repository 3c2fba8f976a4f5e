/*
 * Runs the folder-tree calls against real files under dir_, with links, fifos, moved folders and
 * failing flushes planted where a walk could go wrong. TreeCursor goes down and up through folders
 * and must notice when the one it stands in has been moved. The later tests cover flushing:
 * ScopedFileFault makes a chosen step fail, and ScopedDiskEventRecorder notes what sync_file_tree
 * flushed and in which order. Both work for the length of their scope, so where they are declared
 * decides which calls they affect.
 */
#include "platform/foreign_trees.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

using ForeignTreesTest = testing::TempDirTest;
namespace fs = std::filesystem;

TEST_F(ForeignTreesTest, ListsRawNamesAndKindsWithoutFollowingLinks) {
  fs::create_directory(dir_ / "d");
  write_file(dir_ / "f", "x");
  // The length is given so that both bytes, 'n' and 0xff, are the name. A listing that checked or
  // converted names as text would lose or change this entry.
  const std::string raw_name("n\xff", 2);  // not UTF-8
  write_file(dir_ / raw_name, "");
  fs::create_directory_symlink(dir_ / "d", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto listed = list_directory(dir_);
  ASSERT_TRUE(listed) << listed.error().message();
  // Folder order is up to the file system, so the listing is put in name order. std::string
  // compares bytes as unsigned, which places the raw name after link, as in the expected list.
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, EntryKind>> got;
  for (const auto& e : *listed) got.emplace_back(e.name, e.kind);
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {"d", EntryKind::Directory},  {"f", EntryKind::File},      {"fifo", EntryKind::Other},
      {"link", EntryKind::Symlink}, {raw_name, EntryKind::File},
  };
  EXPECT_EQ(got, expected);
  // The link leads to a folder, so Directory here would mean it had been followed. A missing entry
  // is a successful answer with no kind, not an error.
  EXPECT_EQ(entry_kind_if_present(dir_ / "link", LinkRule::NoFollow).value(), EntryKind::Symlink);
  EXPECT_EQ(entry_kind_if_present(dir_ / "missing", LinkRule::NoFollow).value(), std::nullopt);

  // A walk's listing takes the kinds from the folder's own records: the
  // same kinds, and the same entries again at each call on one cursor.
  auto cursor = TreeCursor::open(dir_);
  ASSERT_TRUE(cursor) << cursor.error().message();
  // Reading a folder through one open handle leaves the position at its end. The second round
  // would come back empty if the cursor did not start over.
  for (int call = 0; call < 2; ++call) {
    auto recorded = cursor->list_recorded();
    ASSERT_TRUE(recorded) << recorded.error().message();
    std::sort(recorded->begin(), recorded->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, EntryKind>> again;
    for (const auto& e : *recorded) again.emplace_back(e.name, e.kind);
    EXPECT_EQ(again, expected) << call;
  }
}

TEST_F(ForeignTreesTest, OpenNoFollowRefusesLinksAndNeverWaitsForAFifo) {
  write_file(dir_ / "f", "hello");
  fs::create_symlink(dir_ / "f", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto file = ReadFile::open_no_follow(dir_ / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind(), EntryKind::File);
  EXPECT_EQ(file->size(), 5u);
  std::byte buffer[16];
  EXPECT_EQ(file->read(buffer).value(), 5u);
  EXPECT_EQ(file->read(buffer).value(), 0u);
  EXPECT_TRUE(file->sync());
  EXPECT_EQ(ReadFile::open_no_follow(dir_ / "link").error().code, ELOOP);
  auto fifo = ReadFile::open_no_follow(dir_ / "fifo");  // returns at once: no writer needed
  ASSERT_TRUE(fifo);
  // Opening succeeds for a fifo, so kind() is what tells the caller that this is no regular file.
  EXPECT_EQ(fifo->kind(), EntryKind::Other);
}

// The path an open file gives keeps naming that file, with its bytes, when
// its folder is renamed away, another file takes its name and it is removed.
// Proves C10 (docs/stores.md).
TEST_F(ForeignTreesTest, AReopeningPathNamesTheOpenFileAfterItsNameIsGone) {
  fs::create_directory(dir_ / "d");
  write_file(dir_ / "d" / "f", "first");
  std::optional<fs::path> path;
  {
    // The inner scope holds the file open. The path is good for just as long, which is why the
    // last check stands after the closing brace.
    auto file = ReadFile::open_no_follow(dir_ / "d" / "f");
    ASSERT_TRUE(file);
    path = file->reopening_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(read_file(*path), "first");
    // After these four steps d/f names another file and the first has no name left. A path built
    // from the old name would read second, and one that tracked the rename would find nothing.
    fs::rename(dir_ / "d", dir_ / "aside");
    fs::create_directory(dir_ / "d");
    write_file(dir_ / "d" / "f", "second");
    fs::remove_all(dir_ / "aside");
    EXPECT_EQ(read_file(*path), "first");
    EXPECT_EQ(read_file(*path), "first");  // each opening reads from the start
  }
  // Closed with the file: the path names nothing of it any more.
  EXPECT_NE(read_file(*path), "first");
}

TEST_F(ForeignTreesTest, TreeCursorWalksWithoutFollowingLinksAndRefusesAMovedFolder) {
  fs::create_directories(dir_ / "a" / "b");
  write_file(dir_ / "a" / "b" / "f", "bytes");
  // A link back to its own parent folder: a walk that followed it could go a/up/up and never end.
  fs::create_directory_symlink(dir_ / "a", dir_ / "a" / "up");
  auto cursor = TreeCursor::open(dir_);
  ASSERT_TRUE(cursor) << cursor.error().message();
  const std::vector<std::string> b = {"a", "b"};
  ASSERT_TRUE(cursor->go_to(b));
  EXPECT_EQ(cursor->trail(), b);
  auto file = cursor->open_file("f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->read_to_end().value(), "bytes");
  EXPECT_EQ(cursor->kind_of("f").value(), EntryKind::File);
  EXPECT_EQ(cursor->kind_of("none").value(), std::nullopt);
  EXPECT_EQ(cursor->enter("f").error().code, ENOTDIR);
  EXPECT_EQ(cursor->enter("..").error().code, EINVAL);  // one entry of this folder only

  ASSERT_TRUE(cursor->leave());
  // Depending on how the folder is opened, the system reports a refused link as ELOOP or as
  // ENOTDIR, so both count.
  const int link_error = cursor->enter("up").error().code;
  EXPECT_TRUE(link_error == ELOOP || link_error == ENOTDIR) << link_error;
  auto listed = cursor->list();
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].kind, EntryKind::Directory);
  EXPECT_EQ((*listed)[1].kind, EntryKind::Symlink);

  // Moved while the walk stood in it: going up would lead elsewhere.
  ASSERT_TRUE(cursor->enter("b"));
  fs::create_directory(dir_ / "elsewhere");
  fs::rename(dir_ / "a" / "b", dir_ / "elsewhere" / "b");
  // The parent of b is now elsewhere, not the a the cursor came through, and that mismatch is what
  // ESTALE reports.
  EXPECT_EQ(cursor->leave().error().code, ESTALE);
  // Work inside the folder goes on: the cursor holds the folder itself and not its path, so f is
  // removed where it lies now, in elsewhere/b.
  EXPECT_TRUE(cursor->remove_file("f"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "b" / "f"));
  EXPECT_EQ(cursor->leave().error().code, ESTALE);

  auto root = TreeCursor::open(dir_);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->leave().error().code, EINVAL);
  // The folder still holds b, so it must stay: this call does not empty a folder first.
  EXPECT_EQ(root->remove_empty_directory("elsewhere").error().code, ENOTEMPTY);
}

TEST_F(ForeignTreesTest, FaultSeamFailsTheNthCallOfItsStep) {
  const auto target = dir_ / "catalog.json";
  ASSERT_TRUE(atomic_replace_file(target, "old"));
  struct Case {
    testing::FileFaultStep step;
    unsigned nth;
    const char* context;
  };
  const Case cases[] = {
      {testing::FileFaultStep::Create, 1, "create temporary file"},
      {testing::FileFaultStep::Write, 1, "write temporary file"},
      {testing::FileFaultStep::Sync, 1, "flush temporary file"},
      {testing::FileFaultStep::Rename, 1, "rename temporary file"},
  };
  for (const auto& c : cases) {
    testing::ScopedFileFault fault(c.step, ENOSPC, c.nth);
    const auto written = atomic_replace_file(target, "new");
    ASSERT_FALSE(written) << c.context;
    EXPECT_EQ(written.error().code, ENOSPC);
    EXPECT_EQ(written.error().context, c.context);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"catalog.json"});
  }
  {
    // The second sync is the folder's: the replacement stands, with a warning.
    testing::ScopedFileFault fault(testing::FileFaultStep::Sync, EIO, 2);
    // Sync call 1, for the temporary file, passes and the rename takes place; call 2 fails. The
    // new content can be read by then, so the result is a success that carries the error as a
    // warning.
    const auto written = atomic_replace_file(target, "new");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->warning);
    EXPECT_EQ(written->warning->message(), "flush directory: " + os_error_text(EIO));
    EXPECT_EQ(read_file(target), "new");
  }
}

// Each flush's kind and path relative to `tree` ("." for the tree itself).
std::vector<std::string> flushes_below(const fs::path& tree,
                                       const std::vector<testing::ScopedDiskEventRecorder::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(std::string(testing::to_text(e.kind)) + " " + e.path.lexically_relative(tree).string());
  return out;
}

TEST_F(ForeignTreesTest, TreeSyncFlushesEachFileThenEachFolderOrRefusesWhatIsNeitherFolderNorFile) {
  struct Case {
    const char* name;
    // ASSERT_EQ inside a plant leaves only that lambda, which must return void for it to compile.
    void (*plant)(const fs::path& tree);  // beside a/b/c.bin and d.bin
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"plain tree", [](const fs::path&) {}, std::nullopt},
      {"empty folder", [](const fs::path& t) { fs::create_directories(t / "a" / "empty"); }, std::nullopt},
      {"fifo deep down",
       [](const fs::path& t) { ASSERT_EQ(::mkfifo((t / "a" / "b" / "p").c_str(), 0600), 0); }, "a/b/p"},
      {"link to a folder", [](const fs::path& t) { fs::create_directory_symlink(t / "a", t / "a" / "l"); },
       "a/l"},
      {"dangling link", [](const fs::path& t) { fs::create_symlink(t / "gone", t / "z"); }, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = dir_ / c.name;
    fs::create_directories(tree / "a" / "b");
    write_file(tree / "a" / "b" / "c.bin", "c");
    write_file(tree / "d.bin", "");
    c.plant(tree);
    testing::ScopedDiskEventRecorder recorder;
    const auto synced = sync_file_tree(tree);
    ASSERT_TRUE(synced) << synced.error().message();
    // A refused tree is not an error: the call succeeds and names the entry relative to the tree,
    // a/b/p for the fifo. Callers have to look at refused before they take the tree as flushed.
    EXPECT_EQ(synced->refused, c.refused);
    // Every file, then every folder (each in listing order), so the names
    // are durable with the data; nothing at all for a refused tree.
    const std::vector<std::string> seen = flushes_below(tree, recorder.events());
    if (c.refused) {
      // Nothing is flushed although the tree has good files too, so the check of the entries has
      // to come before the first flush.
      EXPECT_EQ(seen, std::vector<std::string>{});
      continue;
    }
    // Splits the events at the first folder. A file flushed after it would end up among the
    // folders and fail the comparison, so the two sets prove the order as well.
    const auto first_folder = std::find_if(seen.begin(), seen.end(),
                                           [](const std::string& e) { return e.starts_with("directory "); });
    std::set<std::string> files(seen.begin(), first_folder);
    std::set<std::string> folders(first_folder, seen.end());
    EXPECT_EQ(files, (std::set<std::string>{"file a/b/c.bin", "file d.bin"}));
    std::set<std::string> expected_folders{"directory .", "directory a", "directory a/b"};
    if (fs::exists(tree / "a" / "empty")) expected_folders.insert("directory a/empty");
    EXPECT_EQ(folders, expected_folders);
    // The sets drop repeats and the list does not. The plain tree gives 2 files and 3 folders, so
    // 5 events; a repeated flush would make it 6 against 5.
    EXPECT_EQ(seen.size(), files.size() + folders.size()) << "each entry flushed once";
  }
}

// One entry more than the bound and the tree is one flush of its file system.
// Proves P2 (docs/stores.md).
TEST_F(ForeignTreesTest, TreeSyncOfALargerTreeIsOneFlushOfItsFileSystem) {
  // The tree's own folder counts as an entry. One file fewer than the bound makes exactly the
  // bound, flushed one by one; as many files as the bound makes one more, flushed as a whole.
  for (const std::size_t files : {kTreeFlushedOneByOneUpTo - 1, kTreeFlushedOneByOneUpTo}) {
    SCOPED_TRACE(files);
    const fs::path tree = dir_ / ("tree" + std::to_string(files));
    fs::create_directories(tree);
    for (std::size_t i = 0; i < files; ++i) write_file(tree / ("f" + std::to_string(i)), "x");
    testing::ScopedDiskEventRecorder recorder;
    const auto synced = sync_file_tree(tree);
    ASSERT_TRUE(synced) << synced.error().message();
    const std::vector<std::string> seen = flushes_below(tree, recorder.events());
    if (files + 1 > kTreeFlushedOneByOneUpTo) {
      EXPECT_EQ(seen, std::vector<std::string>{"tree ."});
    } else {
      ASSERT_EQ(seen.size(), files + 1);
      EXPECT_EQ(seen.back(), "directory .");
    }
  }
}

TEST_F(ForeignTreesTest, TreeSyncFailuresNameTheirStep) {
  fs::create_directories(dir_ / "t" / "x");
  write_file(dir_ / "t" / "x" / "f", "f");
  const auto missing = sync_file_tree(dir_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context, "open directory");
  EXPECT_EQ(missing.error().code, ENOENT);
  const auto not_a_folder = sync_file_tree(dir_ / "t" / "x" / "f");
  ASSERT_FALSE(not_a_folder);
  // A file in place of the tree is an error, unlike a fifo or link found inside one, which comes
  // back as refused.
  EXPECT_EQ(not_a_folder.error().code, ENOTDIR);
  fs::create_directories(dir_ / "large");
  for (std::size_t i = 0; i < kTreeFlushedOneByOneUpTo; ++i)
    write_file(dir_ / "large" / std::to_string(i), "");
  // The first flush fails: the file's of a small tree, the file system's of a large one.
  for (const auto& [tree, step] :
       {std::pair{dir_ / "t", "flush file"}, std::pair{dir_ / "large", "flush file system"}}) {
    SCOPED_TRACE(tree.string());
    testing::ScopedDiskEventRecorder recorder;
    {
      testing::ScopedFileFault fault(testing::FileFaultStep::Sync, ENOSPC);
      const auto full = sync_file_tree(tree);
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error().context, step);
      EXPECT_EQ(full.error().code, ENOSPC);
    }
    // The call stops at the first failed flush, and a flush that failed leaves no event.
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(sync_file_tree(tree));
  }
  // A later flush fails: the folder's, after every file's.
  testing::ScopedFileFault fault(testing::FileFaultStep::Sync, EIO, 2);
  // The tree t holds one file, so sync 1 is f and sync 2 is the first folder.
  const auto broken = sync_file_tree(dir_ / "t");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().context, "flush directory");
  EXPECT_EQ(broken.error().code, EIO);
}

}  // namespace
}  // namespace movra::platform
