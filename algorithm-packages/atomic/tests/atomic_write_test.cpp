/*
 * Runs atomic_write against a real temporary folder: plain replacement, a fault injected at each
 * step, a failed flush of the folder, and targets whose folder is absent or cannot be made. A
 * typical test writes a target, arms a fault if it needs one, writes again, then checks the
 * result, the target's bytes and the names left in the folder. The listing matters because a
 * leftover temporary would not show in the target's bytes.
 */
#include "algorithm-packages/atomic/atomic_write.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "platform/fs.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

using movra::platform::testing::read_file;

// Sorted because directory_iterator visits entries in no specified order, and callers compare with
// a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-atomic"};
  // Initialised from folder_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path root_ = folder_.path();
};

TEST_F(AtomicWriteTest, ReplacesTheTargetAndLeavesNoTemporary) {
  const auto target = root_ / "store" / "nested" / "catalog.json";  // folders made first
  ASSERT_TRUE(atomic_write(target, "old"));
  const auto written = atomic_write(target, "new bytes");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(written->warning);
  EXPECT_EQ(read_file(target), "new bytes");
  // directory_iterator also returns names that start with a dot, so a leftover
  // ".catalog.json.….tmp" would show up here.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"catalog.json"});
}

TEST_F(AtomicWriteTest, TemporaryNamesCarryTheFileNameAndA32HexId) {
  const std::regex form(R"(\.catalog\.json\.[0-9a-f]{32}\.tmp)");
  EXPECT_TRUE(std::regex_match(atomic_temporary_name(root_ / "catalog.json", std::string(32, 'a')), form));
  // The byte 0xff never occurs in UTF-8, and such a name is replaced by "data".
  EXPECT_EQ(atomic_temporary_name(root_ / std::string("bad\xff", 4), "0123"), ".data.0123.tmp");
  // Appending an empty path leaves an empty file name, which takes the same replacement.
  EXPECT_EQ(atomic_temporary_name(root_ / "", "0123"), ".data.0123.tmp");
}

// Proves P1 (docs/stores.md).
TEST_F(AtomicWriteTest, EveryFailedStepKeepsTheOldBytesAndNoTemporary) {
  const auto target = root_ / "catalog.json";
  ASSERT_TRUE(atomic_write(target, "old"));
  struct Case {
    platform::testing::FileFaultStep step;
    int code;
    Kind kind;
    std::string message;
  };
  // Of these codes only ENOSPC maps to InsufficientDiskSpace. The Write row spells out the system
  // text, so the form of os_error_text is checked against a literal once and not only against
  // itself.
  const Case cases[] = {
      {platform::testing::FileFaultStep::Create, ENOSPC, Kind::InsufficientDiskSpace,
       "create atomic temporary: " + platform::os_error_text(ENOSPC)},
      {platform::testing::FileFaultStep::Write, ENOSPC, Kind::InsufficientDiskSpace,
       "write atomic temporary: No space left on device (os error 28)"},
      {platform::testing::FileFaultStep::Sync, EIO, Kind::IoError,
       "sync atomic temporary: " + platform::os_error_text(EIO)},
      {platform::testing::FileFaultStep::Rename, EROFS, Kind::IoError,
       "atomically replace file: " + platform::os_error_text(EROFS)},
  };
  for (const auto& c : cases) {
    // Armed after "old" was written without a fault, and built anew for each case.
    platform::testing::ScopedFileFault fault(c.step, c.code);
    const auto written = atomic_write(target, "new");
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().kind(), c.kind);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"catalog.json"});
  }
}

TEST_F(AtomicWriteTest, AFailedFolderFlushIsAWarningAfterTheReplacement) {
  const auto target = root_ / "catalog.json";
  // The first sync succeeds, so the replacement is already done when the second one fails; that is
  // why the write still counts as a success.
  platform::testing::ScopedFileFault fault(platform::testing::FileFaultStep::Sync, EIO,
                                           2);  // 1: the file, 2: its folder
  const auto written = atomic_write(target, "new");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(written->warning);
  EXPECT_EQ(*written->warning,
            "atomic replacement committed but parent durability synchronization was deferred: "
            "sync parent directory: " +
                platform::os_error_text(EIO));
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(AtomicWriteTest, BareRootHasNoParent) {
  // In std::filesystem the parent_path() of "/" is "/" itself, so a test for an empty parent alone
  // would not catch this target.
  const auto written = atomic_write("/", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), Kind::IoError);
  EXPECT_EQ(written.error().message(), "atomic target has no parent directory");
}

TEST_F(AtomicWriteTest, FolderThatCannotBeMadeIsReported) {
  // A regular file stands where a folder is needed. The stream is a temporary object, so the file
  // is flushed and closed at the end of this statement.
  std::ofstream(root_ / "file") << "x";
  const auto written = atomic_write(root_ / "file" / "catalog.json", "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("create atomic-write directory: "))
      << written.error().message();
}

}  // namespace
}  // namespace movra::packages
