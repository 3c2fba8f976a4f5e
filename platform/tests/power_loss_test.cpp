#include "platform/testing/power_loss.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/foreign_trees.hpp"
#include "platform/fs.hpp"
#include "platform/own_folders.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;
using PowerLossTest = testing::TempDirTest;
using Tree = std::set<std::string>;  // "path/" for a folder, "path=content" for a file

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Tree tree_of(const fs::path& dir) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string path = e.path().lexically_relative(dir).string();
    out.insert(e.is_directory() ? path + "/" : path + "=" + read_all(e.path()));
  }
  return out;
}

struct Seen {
  std::set<Tree> at_end;  // the disks a power loss right after the last event can leave
  std::vector<Tree> all;
};

// Records `operation` on the tree below `root` and reads back every state.
Seen states_of(const fs::path& root, const std::function<void()>& operation) {
  testing::PowerLossRecorder recorder(root);
  operation();
  const auto finished = recorder.finish();
  EXPECT_TRUE(finished) << finished.error();
  Seen seen;
  for (std::size_t i = 0; i < recorder.states().size(); ++i) {
    testing::TemporaryFolder disk("movra-power-loss-test");
    recorder.materialize(i, disk.path());
    seen.all.push_back(tree_of(disk.path()));
    if (recorder.states()[i].operation_returned) seen.at_end.insert(seen.all.back());
  }
  return seen;
}

TEST_F(PowerLossTest, ARenameSurvivesOnlyOnceItsFolderIsFlushed) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "not flushed");
    const fs::path t = dir_ / (flushed ? "flushed" : "unflushed");
    fs::create_directories(t);
    write_file(t / "a", "1");
    const Seen seen = states_of(t, [&] {
      ASSERT_TRUE(rename_no_replace(t / "a", t / "b"));
      if (flushed) {
        ASSERT_TRUE(sync_directory(t));
      }
    });
    if (flushed) {
      EXPECT_EQ(seen.at_end, (std::set<Tree>{{"b=1"}}));
    } else {
      // Lost when the folder never reached the disk; there when it did.
      EXPECT_EQ(seen.at_end, (std::set<Tree>{{"a=1"}, {"b=1"}}));
    }
  }
}

TEST_F(PowerLossTest, AFileKeepsOnlyTheDataThatWasFlushed) {
  const fs::path t = dir_ / "t";
  fs::create_directories(t);
  const Seen seen = states_of(t, [&] {
    auto folder = TreeCursor::open(t);
    ASSERT_TRUE(folder);
    auto file = folder->create_file("unsynced");
    ASSERT_TRUE(file);
    const std::string data = "data";
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span(data))));
    ASSERT_TRUE(file->close());
    ASSERT_TRUE(write_new_file_exclusive(t / "synced", "kept"));
    ASSERT_TRUE(sync_directory(t));
  });
  // Both names are on the disk; only the flushed file has its bytes for sure.
  EXPECT_EQ(seen.at_end, (std::set<Tree>{{"synced=kept", "unsynced="}, {"synced=kept", "unsynced=data"}}));
  // Before the folder flush neither name need be there.
  EXPECT_NE(std::find(seen.all.begin(), seen.all.end(), Tree{}), seen.all.end());
}

TEST_F(PowerLossTest, AFolderMovedBetweenParentsIsOneInode) {
  const fs::path t = dir_ / "t";
  fs::create_directories(t / "p" / "x");
  fs::create_directories(t / "q");
  write_file(t / "p" / "x" / "f", "1");
  const Seen seen = states_of(t, [&] {
    ASSERT_TRUE(rename_no_replace(t / "p" / "x", t / "q" / "x"));
    ASSERT_TRUE(sync_directory(t / "q"));
    // Flushed under its new name, for the one folder it is.
    ASSERT_TRUE(write_new_file_exclusive(t / "q" / "x" / "g", "2"));
    ASSERT_TRUE(sync_directory(t / "q" / "x"));
  });
  // The source folder was never flushed: the folder is durable under both
  // names, each with the file flushed into it after the move.
  EXPECT_EQ(seen.at_end,
            (std::set<Tree>{{"p/", "p/x/", "p/x/f=1", "p/x/g=2", "q/", "q/x/", "q/x/f=1", "q/x/g=2"},
                            {"p/", "q/", "q/x/", "q/x/f=1", "q/x/g=2"}}));
}

TEST_F(PowerLossTest, ANewFolderNeedsItsParentFlushed) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "made durable" : "made plainly");
    const fs::path t = dir_ / (durable ? "durable" : "plain");
    fs::create_directories(t);
    const Seen seen = states_of(t, [&] {
      const fs::path folder = t / "n" / "m";
      ASSERT_TRUE(durable ? create_durable_directory_tree(folder) : create_directory_tree(folder));
      ASSERT_TRUE(write_new_file_exclusive(folder / "f", "1"));
      ASSERT_TRUE(sync_directory(folder));
    });
    const Tree saved{"n/", "n/m/", "n/m/f=1"};
    if (durable) {
      EXPECT_EQ(seen.at_end, std::set<Tree>{saved});
    } else {
      // Saved and flushed, and still lost with the folder that holds it.
      EXPECT_TRUE(seen.at_end.contains(Tree{}));
    }
  }
}

TEST_F(PowerLossTest, AppendedFilesAreFollowedByteForByte) {
  const fs::path t = dir_ / "t";
  fs::create_directories(t);
  const Seen seen = states_of(t, [&] {
    auto folder = TreeCursor::create_new(t / "held", false);
    ASSERT_TRUE(folder);
    auto log = folder->open_append("log", false);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write("one\ntwo\n"));
    ASSERT_TRUE(log->truncate(4));
    ASSERT_TRUE(log->write("three\n"));
    auto other = AppendFile::open(t / "other", false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->write("x"));
  });
  // Nothing was flushed: the tree as it was, or as it is live.
  EXPECT_TRUE(seen.at_end.contains(Tree{}));
  EXPECT_TRUE(seen.at_end.contains((Tree{"held/", "held/log=one\nthree\n", "other=x"})));
}

TEST_F(PowerLossTest, AChangeOutsideTheFileLayerFailsTheRecording) {
  const fs::path t = dir_ / "t";
  fs::create_directories(t);
  testing::PowerLossRecorder recorder(t);
  std::ofstream(t / "unseen") << "x";
  const auto finished = recorder.finish();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find("outside the file layer"), std::string::npos) << finished.error();
}

}  // namespace
}  // namespace movra::platform
