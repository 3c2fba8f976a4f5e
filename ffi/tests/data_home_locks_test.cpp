// The calibration store's lock file as other processes meet it: the store
// tool (movra_store_tool, a process of its own) and instance creation through
// the C interface (movra_sdk_create), on real temporary data homes. A process
// stopped while it holds a lock holds up the others for a bounded time only,
// and a file system without locks leaves instance creation working. (Lock
// files planted as links, FIFOs, folders and sockets are the table of
// ffi/tests/c/c_lock_files_test.c.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"
#include "platform/folder_lock.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/stderr_pipe.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::ffi::data_home_locks {
namespace {

namespace fs = std::filesystem;
using platform::testing::SpawnedProcess;
using test_support::last_error_text;

// An external glove and no targets: creation builds the algorithm side, which
// loads the calibration store and opens the capture store.
constexpr std::string_view kConfig =
    R"({"devices":[{"type":"glove","name":"main","side":"right","connection":{"kind":"external"}}],"targets":[]})";

// Far above every deadline of the data home's locks (2 s), far below "hangs".
constexpr auto kReturnsWithin = std::chrono::seconds(30);

// A data home of its own, named in MOVRA_HOME while it lives (the store tool
// gets it with --home).
class Home {
 public:
  Home() {
    use();
    fs::create_directories(path() / "glove");
  }
  ~Home() { ::unsetenv("MOVRA_HOME"); }
  // Names this home in MOVRA_HOME, for the instances created next.
  void use() const { ::setenv("MOVRA_HOME", home_.path().c_str(), 1); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  [[nodiscard]] const fs::path& path() const { return home_.path(); }

 private:
  platform::testing::TemporaryFolder home_{"movra-locks-home"};
};

// The store tool on `home`, its standard error with its output.
std::unique_ptr<SpawnedProcess> start_tool(const Home& home, const std::vector<std::string>& command,
                                           const std::optional<std::string>& pause_at = std::nullopt) {
  std::vector<std::string> argv{MOVRA_STORE_TOOL, "--home", home.path().string()};
  if (pause_at) {
    argv.emplace_back("--pause-at");
    argv.push_back(*pause_at);
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return std::make_unique<SpawnedProcess>(argv, true);
}

struct ToolRun {
  int code = -1;
  std::vector<std::string> lines;
};

ToolRun finish(SpawnedProcess& tool) {
  ToolRun run;
  tool.close_stdin();
  while (auto line = tool.read_line(kReturnsWithin)) run.lines.push_back(*line);
  run.code = tool.wait();
  return run;
}

ToolRun run_tool(const Home& home, const std::vector<std::string>& command) {
  return finish(*start_tool(home, command));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// movra_sdk_create on the home in MOVRA_HOME: the status, and the last error
// of a refusal. A created instance is destroyed at once.
std::pair<movra_status, std::string> create_instance() {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig.data(), kConfig.size(), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status status = movra_sdk_create(&args, &sdk);
  std::string error = status == MOVRA_STATUS_OK ? std::string() : last_error_text();
  if (sdk != 0) {
    EXPECT_EQ(movra_sdk_destroy(&sdk), MOVRA_STATUS_OK) << last_error_text();
  }
  return {status, error};
}

// An instance created and destroyed while every lock is refused (the file
// system keeps none): what it wrote to standard error meanwhile.
std::string create_instance_without_locks() {
  platform::testing::ScopedLockRefusal no_locks;
  platform::testing::StderrPipe console;
  const auto [status, error] = create_instance();
  EXPECT_EQ(status, MOVRA_STATUS_OK) << error;
  return console.read_available();
}

// On a file system that keeps no locks, instance creation loads the stored
// calibration (from the backup a killed save left, which it leaves alone:
// without locks that backup could be a running save's) and says once that
// processes on the data home are not coordinated.
// Proves C8 (docs/stores.md).
TEST(DataHomeLockFiles, WithoutFileLocksInstanceCreationLoadsTheStoredCalibration) {
  Home home;
  ASSERT_EQ(run_tool(home, {"calibration-save", "a: 1\n"}).code, 0);
  auto killed = start_tool(home, {"calibration-save", "a: 2\n"}, "calibration-second-rename");
  ASSERT_EQ(killed->read_line(), "paused at calibration-second-rename");
  killed->kill();
  const fs::path root = home.path() / "glove" / "calibrations";
  const auto folders = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (!entry.path().filename().string().ends_with(".staging"))
        names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_TRUE(folders()[0].ends_with(".backup"));
  const std::string said = create_instance_without_locks();
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_TRUE(folders()[0].ends_with(".backup"));  // nothing renamed
  std::size_t warnings = 0;
  for (std::size_t at = said.find("not coordinated"); at != std::string::npos;
       at = said.find("not coordinated", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << said;
  EXPECT_NE(said.find("calibration_store_warning: calibration store: lock file " +
                      platform::FolderLock::lock_file_of(root).string() + " cannot be locked"),
            std::string::npos)
      << said;
}

// A home prepared once (the stand-in package installed, an instance with
// its target created), then (a copy of it, whose store this process has not
// opened yet) met where its package store cannot be settled:
// as a home this process may only read (every folder and file without write
// permission, lock files opened for reading only, as root meets them too)
// and on a file system without locks. The package list answers 0 and names
// the package, an instance with the package's target is created, and an
// uninstall, which would change the store, is refused naming the lock file
// and why; nothing in the read-only home changes.
// Proves L7 and P16 (docs/stores.md).
TEST(DataHomeLockFiles, AHomeThatMayOnlyBeReadOrKeepsNoLocksListsAndCreatesAPackageTarget) {
  Home prepared;
  const platform::testing::TemporaryFolder scratch("movra-locks-package");
  {
    const auto root =
        hand::testing::make_stub_package(scratch.path() / "made", hand::testing::stub_hand_spec()).root;
    const auto zip = scratch.path() / "stub.zip";
    std::ofstream(zip, std::ios::binary) << algorithms::testing::zip_package(root);
    auto manager = packages::AlgorithmPackageManager::open_in(prepared.path(), "glove");
    ASSERT_TRUE(manager.has_value()) << manager.error().message();
    auto report = manager->install_from_archive(zip);
    ASSERT_TRUE(report.has_value()) << report.error().message();
  }
  constexpr std::string_view kTargetConfig =
      R"({"devices":[{"type":"glove","name":"ext","side":"left","connection":{"kind":"external"}}],)"
      R"("targets":[{"algorithms":[{"id":"stub.hand"}]}]})";
  const auto create_target_instance = [&] {
    const movra_create_args args =
        MOVRA_CREATE_ARGS_INIT(kTargetConfig.data(), kTargetConfig.size(), "1.0", 3);
    movra_sdk_handle sdk = 0;
    const movra_status status = movra_sdk_create(&args, &sdk);
    const std::string error = status == MOVRA_STATUS_OK ? std::string() : last_error_text();
    if (sdk != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk), MOVRA_STATUS_OK) << last_error_text();
    }
    return std::pair{status, error};
  };
  ASSERT_EQ(create_target_instance().first, MOVRA_STATUS_OK);  // the home prepared once

  struct Case {
    bool read_only;
    std::string refusal;  // why the lock file refuses the exclusive lock
  };
  for (const Case& home_case : {Case{true, " is open for reading only"},
                                Case{false, " cannot be locked, the file system keeps no locks"}}) {
    SCOPED_TRACE(home_case.read_only ? "read-only" : "without locks");
    Home home;
    fs::copy(prepared.path(), home.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string catalog_lock =
        (home.path() / "glove" / "algorithms" / "locks" / "catalog.lock").string();
    std::vector<std::string> before;
    std::optional<platform::testing::ScopedReadOnlyLockFiles> read_only;
    std::optional<platform::testing::ScopedLockRefusal> no_locks;
    if (home_case.read_only) {
      before = platform::testing::tree_state(home.path());
      platform::testing::set_tree_writable(home.path(), false);
      read_only.emplace();
    } else {
      no_locks.emplace();
    }

    movra_owned_json out = MOVRA_OWNED_JSON_INIT;
    movra_package_list_args list_args = MOVRA_PACKAGE_LIST_ARGS_INIT;
    list_args.domain = {"glove", 5};
    ASSERT_EQ(movra_algorithm_packages_list(&list_args, &out), MOVRA_STATUS_OK) << last_error_text();
    EXPECT_NE(
        std::string(reinterpret_cast<const char*>(out.data), out.length).find("\"package_id\":\"stub.hand\""),
        std::string::npos);
    EXPECT_EQ(movra_sdk_owned_json_destroy(&out), MOVRA_STATUS_OK);

    movra_package_uninstall_args uninstall_args = MOVRA_PACKAGE_UNINSTALL_ARGS_INIT;
    uninstall_args.domain = {"glove", 5};
    uninstall_args.package_id = {"stub.hand", 9};
    uninstall_args.package_version = {"1.0.0", 5};
    EXPECT_EQ(movra_algorithm_packages_uninstall(&uninstall_args, &out), MOVRA_STATUS_INTERNAL);
    EXPECT_TRUE(
        last_error_text().starts_with("acquire catalog lock: lock file " + catalog_lock + home_case.refusal))
        << last_error_text();

    const auto [status, error] = create_target_instance();
    EXPECT_EQ(status, MOVRA_STATUS_OK) << error;

    if (home_case.read_only) {
      read_only.reset();
      platform::testing::set_tree_writable(home.path(), true);
      EXPECT_EQ(platform::testing::tree_state(home.path()), before);
    }
  }
}

// Where another process stops holding a lock of the calibration store, and
// what the store holds meanwhile.
struct StoppedProcessCase {
  std::string step;    // the store tool's --pause-at step
  std::string holder;  // the command that stops there
  bool backup_left;    // a killed save left the old record under its backup name first
  bool killed;         // afterwards: killed, or let go on
};

// A process stopped (SIGSTOP) between a save's two renames, or inside a load
// while it sweeps or reads: a load, a save and an instance creation of other
// processes each return within the bound, with the old record (never a
// missing or half one) or, for a save, a refusal that names the lock file
// and says another process holds it. Once the stopped process goes on, or is
// killed, everything works again. The cases run side by side, each on a home
// of its own, so their waits overlap.
// Proves C6 and F3 (docs/stores.md).
TEST(DataHomeLockFiles, AStoppedProcessHoldsUpOthersForABoundedTimeOnly) {
  struct Running {
    StoppedProcessCase stop;
    std::unique_ptr<Home> home = std::make_unique<Home>();
    std::string old_record;
    std::unique_ptr<SpawnedProcess> holder;
    std::unique_ptr<SpawnedProcess> load;
    std::unique_ptr<SpawnedProcess> save;
    std::pair<movra_status, std::string> created;
  };
  std::vector<Running> cases;
  for (const StoppedProcessCase& stop :
       {StoppedProcessCase{"calibration-second-rename", "calibration-save", false, false},
        StoppedProcessCase{"calibration-sweep", "calibration-load", true, true},
        StoppedProcessCase{"calibration-read", "calibration-load", false, false}}) {
    Running running;
    running.stop = stop;
    cases.push_back(std::move(running));
  }
  for (Running& running : cases) {
    SCOPED_TRACE(running.stop.step);
    const Home& home = *running.home;
    const ToolRun first = run_tool(home, {"calibration-save", "a: 1\n"});
    ASSERT_EQ(first.code, 0) << joined(first.lines);
    running.old_record = first.lines.back().substr(std::string("saved ").size());
    if (running.stop.backup_left) {
      auto killed = start_tool(home, {"calibration-save", "a: 2\n"}, "calibration-second-rename");
      ASSERT_EQ(killed->read_line(), "paused at calibration-second-rename");
      killed->kill();
    }
    const std::vector<std::string> holding = running.stop.holder == "calibration-save"
                                                 ? std::vector<std::string>{running.stop.holder, "a: 3\n"}
                                                 : std::vector<std::string>{running.stop.holder};
    running.holder = start_tool(home, holding, running.stop.step);
    ASSERT_EQ(running.holder->read_line(), "paused at " + running.stop.step);
    running.holder->stop();
  }

  const auto started = std::chrono::steady_clock::now();
  for (Running& running : cases) {
    running.load = start_tool(*running.home, {"calibration-load"});
    running.save = start_tool(*running.home, {"calibration-save", "a: 4\n"});
  }
  for (Running& running : cases) {
    running.home->use();
    running.created = create_instance();
  }
  for (Running& running : cases) {
    SCOPED_TRACE(running.stop.step);
    const ToolRun loaded = finish(*running.load);
    const ToolRun saved = finish(*running.save);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kReturnsWithin);
    EXPECT_EQ(running.created.first, MOVRA_STATUS_OK) << running.created.second;
    EXPECT_EQ(loaded.code, 0) << joined(loaded.lines);
    EXPECT_EQ(loaded.lines,
              (std::vector<std::string>{"record " + running.old_record + " artifact ok", "loaded 1"}));
    const std::string lock =
        platform::FolderLock::lock_file_of(running.home->path() / "glove" / "calibrations").string();
    EXPECT_EQ(saved.code, 1);
    EXPECT_EQ(saved.lines,
              std::vector<std::string>{"CalibrationStoreError: calibration store I/O failed: lock file " +
                                       lock + " is held by another process"});
  }

  for (Running& running : cases) {
    SCOPED_TRACE(running.stop.step);
    const Home& home = *running.home;
    running.holder->resume();
    if (running.stop.killed) {
      running.holder->kill();
    } else {
      const ToolRun went_on = finish(*running.holder);
      EXPECT_EQ(went_on.code, 0) << joined(went_on.lines);
    }
    const ToolRun again = run_tool(home, {"calibration-save", "a: 5\n"});
    ASSERT_EQ(again.code, 0) << joined(again.lines);
    const std::string newest = again.lines.back().substr(std::string("saved ").size());
    EXPECT_EQ(run_tool(home, {"calibration-load"}).lines,
              (std::vector<std::string>{"record " + newest + " artifact ok", "loaded 1"}));
    home.use();
    EXPECT_EQ(create_instance().first, MOVRA_STATUS_OK);
  }
}

// The domain folder "glove" a symbolic link whose target is missing: the
// package list, a calibration save, a capture save and instance creation
// each fail saying so, by the link's path, and nothing is made where the
// link points.
// Proves L8 (docs/stores.md).
TEST(DataHomeLockFiles, ADomainFolderLinkedToNothingIsNamedAsSuch) {
  Home home;
  platform::testing::TemporaryFolder outside{"movra-locks-outside"};
  const fs::path target = outside.path() / "glove-target";
  fs::remove_all(home.path() / "glove");
  fs::create_directory_symlink(target, home.path() / "glove");
  const std::string said = (home.path() / "glove").string() + " is a symbolic link whose target is missing";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"calibration-save", "a: 1\n"}, {"capture-save"}}) {
    SCOPED_TRACE(command[0]);
    const ToolRun run = run_tool(home, command);
    EXPECT_EQ(run.code, 1) << joined(run.lines);
    EXPECT_NE(joined(run.lines).find(said), std::string::npos) << joined(run.lines);
  }
  const auto [status, error] = create_instance();
  EXPECT_NE(status, MOVRA_STATUS_OK);
  EXPECT_NE(error.find(said), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A data home whose path holds an escape character and C1 controls (raw and
// as UTF-8): the stores' warnings on standard error carry it escaped, so no
// control byte of it reaches the terminal.
// Proves F6 (docs/stores.md).
TEST(DataHomeLockFiles, TheStoresWarningsEscapeTheDataHome) {
  Home home;
  const fs::path odd = home.path() / "odd\x1b[31m\xc2\x9b\x9b-home";
  fs::create_directories(odd / "glove" / "calibrations");  // a store to load, under its lock
  ::setenv("MOVRA_HOME", odd.c_str(), 1);
  const std::string said = create_instance_without_locks();
  home.use();
  EXPECT_NE(said.find("not coordinated"), std::string::npos) << said;
  EXPECT_NE(said.find("odd\\u{1b}[31m\\u{9b}\\x9b-home"), std::string::npos) << said;
  EXPECT_EQ(said.find('\x1b'), std::string::npos);
  EXPECT_EQ(said.find('\x9b'), std::string::npos);
}

}  // namespace
}  // namespace movra::ffi::data_home_locks
