// The modes of what the stores make in a data home that a group shares: its
// members' creation mask keeps group write (002), and every folder and file
// any store makes, through any of its ways of making one, keeps it too, so
// that one member can uninstall, replace or sweep what another made. The
// store tool (movra_store_tool) makes them in a process of its own, which
// inherits the mask.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/file_faults.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::ffi::data_home_modes {
namespace {

namespace fs = std::filesystem;
using platform::testing::SpawnedProcess;

constexpr auto kReturnsWithin = std::chrono::seconds(30);

struct ToolRun {
  int code = -1;
  std::string output;
};

std::unique_ptr<SpawnedProcess> start_tool(const fs::path& home, const std::vector<std::string>& command,
                                           const std::optional<std::string>& pause_at = std::nullopt) {
  std::vector<std::string> argv{MOVRA_STORE_TOOL, "--home", home.string()};
  if (pause_at) {
    argv.emplace_back("--pause-at");
    argv.push_back(*pause_at);
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return std::make_unique<SpawnedProcess>(argv, true);
}

ToolRun finish(SpawnedProcess& tool) {
  ToolRun run;
  tool.close_stdin();
  while (auto line = tool.read_line(kReturnsWithin)) run.output += *line + "\n";
  run.code = tool.wait();
  return run;
}

// Every entry below `home` whose mode is not the one rule (folders 0777 and
// files 0666 before the mask), as "mode path" lines; a link or anything
// else the stores never make is listed too.
std::vector<std::string> off_the_rule(const fs::path& home, fs::perms folder, fs::perms file) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const fs::file_status status = entry.symlink_status();
    const fs::perms wanted = status.type() == fs::file_type::directory ? folder
                             : status.type() == fs::file_type::regular ? file
                                                                       : fs::perms::none;
    const fs::perms mode = status.permissions() & fs::perms::mask;
    if (mode != wanted) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      found.push_back(std::string(octal) + " " + fs::relative(entry.path(), home).string());
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Opening the package store, an install (stopped mid-way to see its staging
// folder: the archive's copy, the extracted tree, the journal and the batch's
// lock), a lease, a calibration save and a capture save, with their lock
// files: every folder rwxrwxr-x and every file rw-rw-r-- under the mask 002.
// Proves F7 (docs/stores.md).
TEST(DataHomeModes, EveryFolderAndFileTheStoresMakeKeepsTheGroupsWrite) {
  const platform::testing::TemporaryFolder work("movra-modes");
  const fs::path home = work.path() / "home";
  const fs::path archive = work.path() / "demo.zip";
  const platform::testing::ScopedCreationMask group_shares(002);
  constexpr fs::perms kFolder =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read;
  fs::create_directory(home);

  auto opened = finish(*start_tool(home, {"open"}));
  ASSERT_EQ(opened.code, 0) << opened.output;
  auto made = finish(*start_tool(
      home, {"make-package", archive.string(), "--id", "demo.pkg", "--version", "1.0.0", "--top", "top"}));
  ASSERT_EQ(made.code, 0) << made.output;

  auto install = start_tool(home, {"install-archive", archive.string()}, "journal_promoting");
  ASSERT_EQ(install->read_line(kReturnsWithin), "paused at journal_promoting");
  EXPECT_EQ(joined(off_the_rule(home, kFolder, kFile)), "") << "while the install is staged";
  auto installed = finish(*install);
  ASSERT_EQ(installed.code, 0) << installed.output;

  auto held = start_tool(home, {"hold", "demo.pkg"});
  ASSERT_TRUE(held->read_line(kReturnsWithin).has_value());
  const auto calibration = finish(*start_tool(home, {"calibration-save", "a: 1\n"}));
  ASSERT_EQ(calibration.code, 0) << calibration.output;
  const auto capture = finish(*start_tool(home, {"capture-save"}));
  ASSERT_EQ(capture.code, 0) << capture.output;
  EXPECT_EQ(joined(off_the_rule(home, kFolder, kFile)), "") << "with every store saved in";
  EXPECT_EQ(finish(*held).code, 0);

  // What a store made in each of its folders is there to be checked.
  for (const char* made_there : {"glove/algorithms/locks/catalog.lock", "glove/algorithms/catalog.json",
                                 "glove/.calibrations.lock", "glove/.captures.lock"}) {
    EXPECT_TRUE(fs::is_regular_file(home / made_there)) << made_there;
  }
  std::size_t objects = 0, leases = 0;
  for (const auto& entry : fs::directory_iterator(home / "glove" / "algorithms" / "objects")) {
    objects += entry.is_directory() ? 1 : 0;
  }
  for (const auto& entry : fs::directory_iterator(home / "glove" / "algorithms" / "leases")) {
    leases += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(objects, 1u);
  EXPECT_EQ(leases, 1u);
}

}  // namespace
}  // namespace movra::ffi::data_home_modes
