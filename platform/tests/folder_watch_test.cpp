#include "platform/testing/folder_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

using FolderWatchTest = testing::TempDirTest;
namespace fs = std::filesystem;

// The watch is the proof of tests that nothing happened where a planted link
// leads: it must see each kind of change, in a folder below the root too,
// whoever makes it, and nothing for a file only read.
TEST_F(FolderWatchTest, SeesEveryChangeAndNoRead) {
  fs::create_directories(dir_ / "in" / "deep");
  write_file(dir_ / "in" / "file", "x");
  testing::FolderWatch watch(dir_ / "in");
  EXPECT_EQ(read_file(dir_ / "in" / "file"), "x");
  EXPECT_TRUE(watch.changes().empty());

  { std::ofstream opened(dir_ / "in" / "file", std::ios::app); }  // opened for writing, nothing written
  EXPECT_EQ(watch.changes(), std::vector<std::string>{"closed after writing " + (dir_ / "in" / "file").string()});
  fs::create_symlink(dir_ / "in" / "deep" / "new", dir_ / "link");
  write_file(dir_ / "link", "through a link");
  const auto changes = watch.changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), "created " + (dir_ / "in" / "deep" / "new").string());
  fs::permissions(dir_ / "in" / "file", fs::perms::owner_read);
  fs::remove(dir_ / "in" / "deep" / "new");
  EXPECT_EQ(watch.changes(), (std::vector<std::string>{"metadata changed " + (dir_ / "in" / "file").string(),
                                                       "removed " + (dir_ / "in" / "deep" / "new").string()}));
}

}  // namespace
}  // namespace movra::platform
