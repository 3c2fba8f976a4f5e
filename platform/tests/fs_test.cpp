/*
 * Exercises writing, flushing, listing and reading against a real folder. Much of it follows
 * atomic_replace_file, which writes a temporary file, flushes it, lets an optional check look at
 * it, renames it over the target and then flushes the folder. A failure up to the rename must
 * leave the old target and no temporary file of its own, which entries() shows; a failed folder
 * flush comes too late for that and turns into a warning. Errors carry a system code and the step,
 * so the tests can tell where a call stopped.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>

#include "platform/foreign_trees.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

using FsTest = testing::TempDirTest;
using Names = std::vector<std::string>;

TEST_F(FsTest, ReplaceCreatesOrReplacesAndLeavesNoTemporary) {
  const auto target = dir_ / "catalog.json";
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // several writes' worth
  // The order matters: after the first round each content replaces the one before, and the empty
  // one must leave nothing of first behind. The last has its length given because the NUL byte
  // would otherwise end it after a.
  const std::string contents[] = {"first", "", big, std::string("a\0b", 3)};
  for (const auto& bytes : contents) {
    auto result = atomic_replace_file(target, bytes);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->warning.has_value());
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(entries(), Names{"catalog.json"});
  }
}

TEST_F(FsTest, ReplaceAcceptsARelativeTargetInTheWorkingFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // A bare name has no parent part, so the temporary file and the folder flush have to fall back
  // to the working folder.
  auto result = atomic_replace_file("plain.txt", "relative");
  // The working folder belongs to the whole process. It is put back before the assertion, which
  // could leave the test early.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file(dir_ / "plain.txt"), "relative");
  EXPECT_EQ(entries(), Names{"plain.txt"});
}

TEST_F(FsTest, ReplaceFailuresReportTheStepAndKeepTheOldState) {
  std::filesystem::create_directory(dir_ / "occupied");
  write_file(dir_ / "occupied" / "inside", "kept");
  write_file(dir_ / "old.json", "old");

  struct Case {
    std::filesystem::path target;
    int code;
    const char* context;
  };
  // The first two fail because the folder for the temporary file is missing or is a file. For
  // occupied the temporary can be made and the rename onto a folder fails; with a trailing slash
  // there is no file name, and the creation fails already.
  const Case cases[] = {
      {dir_ / "missing" / "file.json", ENOENT, "create temporary file"},
      {dir_ / "old.json" / "file.json", ENOTDIR, "create temporary file"},
      {dir_ / "occupied", EISDIR, "rename temporary file"},
      {dir_ / "occupied" / "", EISDIR, "create temporary file"},
  };
  for (const auto& c : cases) {
    auto result = atomic_replace_file(c.target, "new");
    ASSERT_FALSE(result.has_value()) << c.target;
    EXPECT_EQ(result.error().code, c.code) << c.target;
    EXPECT_EQ(result.error().context, c.context) << c.target;
  }
  EXPECT_EQ(entries(), (Names{"occupied", "old.json"})) << "no temporary left behind";
  EXPECT_EQ(read_file(dir_ / "old.json"), "old");
  EXPECT_EQ(read_file(dir_ / "occupied" / "inside"), "kept");
}

TEST_F(FsTest, WriteFailureRemovesTheTemporaryAndKeepsTheOldFile) {
  const auto target = dir_ / "journal.json";
  write_file(target, "old content");

  // A file size limit makes the write fail part way (EFBIG) without any
  // unusual file system; SIGXFSZ would otherwise end the process.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // Lowers the soft limit and keeps the hard one, so it can be raised again. Of the 10000 bytes
  // below, at most 4096 fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the result is kept and checked once limit and
  // handler are restored.
  auto result = atomic_replace_file(target, std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(result.error().context, "write temporary file");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries(), Names{"journal.json"});
}

TEST_F(FsTest, GivenTemporaryPathIsUsedAndALeftoverIsNotTouched) {
  const auto target = dir_ / "summary.json";
  const auto temporary = dir_ / "summary.json.tmp";
  AtomicReplaceOptions options{.temporary_path = temporary, .flush_directory = false};

  auto result = atomic_replace_file(target, "one", options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(entries(), Names{"summary.json"});

  write_file(temporary, "leftover");
  // The temporary file is created exclusively, so an existing one stops the call with EEXIST.
  // Cleaning up is for a file the call has created itself, and this one may belong to another
  // writer.
  result = atomic_replace_file(target, "two", options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, EEXIST);
  EXPECT_EQ(result.error().context, "create temporary file");
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(read_file(temporary), "leftover") << "not ours to remove";
}

TEST_F(FsTest, ErrorMessageNamesStepSystemTextAndCode) {
  EXPECT_EQ((IoError{ENOENT, "create temporary file"}.message()),
            "create temporary file: No such file or directory (os error 2)");
  EXPECT_EQ((IoError{ENOSPC, "write temporary file"}.message()),
            "write temporary file: No space left on device (os error 28)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST_F(FsTest, ExclusiveWriteRefusesAnExistingFile) {
  const auto path = dir_ / "record.bin";
  auto created = write_new_file_exclusive(path, "payload");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(read_file(path), "payload");

  // Fails at the creation, before a byte of other could reach the file.
  auto again = write_new_file_exclusive(path, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(again.error().context, "create file");
  EXPECT_EQ(read_file(path), "payload");
}

TEST_F(FsTest, SyncDirectory) {
  EXPECT_TRUE(sync_directory(dir_).has_value());
  write_file(dir_ / "plain", "x");
  struct Case {
    std::filesystem::path path;
    int code;
  };
  // Both stop at the opening: a plain file is turned down there and not flushed as if it were a
  // folder.
  const Case cases[] = {{dir_ / "absent", ENOENT}, {dir_ / "plain", ENOTDIR}};
  for (const auto& c : cases) {
    auto result = sync_directory(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().context, "open directory");
  }
}

TEST_F(FsTest, ReadsAFileInBoundedChunksAndRefusesLinksAndNonFiles) {
  const auto file = dir_ / "data.bin";
  // With a buffer of 4096, 70000 bytes make 17 full chunks and a rest of 368 if each read fills
  // it. Steps of 7 run through all 256 byte values, so NUL and bytes above 127 are included.
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(file, bytes);
  std::vector<std::byte> buffer(4096);
  std::string seen;
  std::size_t largest = 0;
  auto read = read_file_chunks_no_follow(file, buffer, [&](std::span<const std::byte> chunk) {
    largest = std::max(largest, chunk.size());
    seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(seen, bytes);
  EXPECT_LE(largest, buffer.size());
  EXPECT_EQ(read_whole_file_no_follow(file), bytes);
  write_file(dir_ / "empty", "");
  EXPECT_EQ(read_whole_file_no_follow(dir_ / "empty"), "");

  std::filesystem::create_symlink(file, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder");
  // The fifo has no writer, so a plain blocking open in either reader would hang the test.
  const std::pair<const char*, int> refused[] = {
      {"missing", ENOENT}, {"link", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}};
  for (const auto& [name, code] : refused) {
    auto r = read_whole_file_no_follow(dir_ / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code, code) << name;
    EXPECT_EQ(r.error().context, "open file") << name;
    // Following the link is the only difference of the other reader.
    auto followed = read_whole_file_following_links(dir_ / name);
    // Of the four names just link leads to a readable file, data.bin; the others must fail alike
    // in both readers.
    if (code == ELOOP) {
      EXPECT_EQ(followed, bytes);
    } else {
      ASSERT_FALSE(followed.has_value()) << name;
      EXPECT_EQ(followed.error().code, code) << name;
      EXPECT_EQ(followed.error().context, "open file") << name;
    }
  }
}

}  // namespace
}  // namespace movra::platform

namespace movra::platform {
namespace {

TEST_F(FsTest, CheckBeforeRenameSeesTheFlushedFileAndCanRefuse) {
  const auto target = dir_ / "set.json";
  ASSERT_TRUE(atomic_replace_file(target, "old").has_value());
  AtomicReplaceOptions options;
  std::string seen;
  // Runs while the new bytes are still under the temporary name. They have to be read here,
  // because after a false the temporary file is removed.
  options.check_before_rename = [&](const std::filesystem::path& temporary) {
    seen = *read_whole_file_no_follow(temporary);
    return false;
  };
  auto refused = atomic_replace_file(target, "new", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().context, "check temporary file");
  EXPECT_EQ(refused.error().code, ECANCELED);
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(), Names{"set.json"});
  options.check_before_rename = [](const std::filesystem::path&) { return true; };
  ASSERT_TRUE(atomic_replace_file(target, "new", options).has_value());
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(FsTest, ListDirectoryTellsEntryTypesWithoutFollowingLinks) {
  write_file(dir_ / "a.json", "x");
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "a.json").c_str(), (dir_ / "link.json").c_str()), 0);
  auto listed = list_directory(dir_);
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, EntryKind> types;
  // The map sorts by name, so the order of the listing does not matter. link.json points at a
  // file, and File for it would mean the link was followed.
  for (const auto& e : *listed) types[e.name] = e.kind;
  EXPECT_EQ(types, (std::map<std::string, EntryKind>{{"a.json", EntryKind::File},
                                                     {"link.json", EntryKind::Symlink},
                                                     {"sub", EntryKind::Directory}}));
  auto missing = list_directory(dir_ / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().context, "open directory");
}

TEST_F(FsTest, DirectorySyncFaultTurnsIntoTheReplaceWarning) {
  // Fails the folder flush alone. The rename is done by then, so the call reports success with a
  // warning: the file is in place, though its name may not survive a power loss.
  const testing::ScopedDirectorySyncFault fault(EIO);
  auto replaced = atomic_replace_file(dir_ / "f", "x");
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(replaced->warning.has_value());
  EXPECT_EQ(replaced->warning->context, "flush directory");
}

}  // namespace
}  // namespace movra::platform
