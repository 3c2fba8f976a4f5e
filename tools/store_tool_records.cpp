// The calibration and capture stores' commands of movra_store_tool, for the
// tests of processes that share a data home. The steps of --pause-at here
// (several may be given, separated by commas; at each the tool goes on when
// a line arrives on its standard input or when it closes):
//   calibration-loaded         a save whose store has loaded, before it saves
//                              (a store loaded earlier, as a running
//                              instance's is)
//   calibration-second-rename  a save between its two commit renames (the
//                              record folder moved aside, the content lock
//                              held exclusive)
//   calibration-after-second-rename
//                              a save whose new record folder is in place,
//                              before the old one's backup goes
//   calibration-sweep          a load restoring a backup (exclusive)
//   calibration-read           a load reading the records (shared)
#include "tools/store_tool_records.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "algorithms/calibration/store/store.hpp"
#include "algorithms/capture/store/store.hpp"
#include "core/data_home/data_home.hpp"
#include "core/ids/uuid.hpp"
#include "platform/clock.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::tools {
namespace {

namespace fs = std::filesystem;
using algorithms::CalibrationStore;
using algorithms::CalibrationStoreError;

constexpr std::string_view kArtifactPath = "artifacts/hand_system.yaml";

int fail(std::string_view kind, const std::string& message) {
  const std::string line = std::string(kind) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// "paused at STEP", then on when a line arrives on standard input or it
// closes.
void pause(std::string_view step) {
  std::cout << "paused at " << step << std::endl;
  for (int got = std::cin.get(); got != std::char_traits<char>::eof() && got != '\n'; got = std::cin.get()) {
  }
}

// The steps of a --pause-at value.
using Steps = std::set<std::string, std::less<>>;
Steps steps_of(const std::optional<std::string>& pause_at) {
  Steps steps;
  if (!pause_at) return steps;
  std::string_view rest = *pause_at;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    steps.emplace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return steps;
}

// The one identity the tool saves: each save replaces the last.
algorithms::CalibrationRecord tool_record() {
  algorithms::CalibrationRecord record{.source = SourceId::create("glove.main.left").value(),
                                       .target = TargetId::parse("hand.~.left").value()};
  record.record_id = ids::random_uuid_hex().value_or("00000000000000000000000000000000");
  record.retargeting_algorithm_id = "hand-retarget";
  record.retargeting_algorithm_version = "1.0";
  record.calibration_algorithm_id = "hand-calib";
  record.operator_id = "op";
  record.created_at = static_cast<double>(platform::wall_clock_unix_ns()) / 1e9;
  record.data = json::Value::object({{"scale", 1.5}});
  return record;
}

int calibration_save(const fs::path& root, const std::string& bytes, const Steps& steps) {
  const bool between_renames = steps.contains("calibration-second-rename");
  const bool after_renames = steps.contains("calibration-after-second-rename");
  // The staging folder's rename into place is under way; the next flush (of
  // the root, after it) is where the old record's backup is still whole.
  bool renamed_in = false;
  std::optional<platform::testing::ScopedRenameFault> at_second_rename;
  std::optional<platform::testing::ScopedFileStepHook> after_second_rename;
  if (between_renames || after_renames) {
    at_second_rename.emplace(
        [&](const fs::path& from, const fs::path&) {
          if (!from.filename().string().ends_with(".staging")) return false;
          if (between_renames) pause("calibration-second-rename");
          renamed_in = after_renames;
          return false;
        },
        0);
  }
  if (after_renames) {
    after_second_rename.emplace(platform::testing::FileFaultStep::Sync, [&] {
      if (std::exchange(renamed_in, false)) pause("calibration-after-second-rename");
    });
  }
  auto artifact =
      algorithms::CalibrationArtifact::create(std::string(kArtifactPath), "application/yaml", "utf-8", bytes);
  if (!artifact) return fail("CalibrationStoreError", artifact.error());
  CalibrationStore store(root,
                         [](const std::string& text) { std::cout << "warning: " << text << std::endl; });
  if (auto loaded = store.load_records(); !loaded)
    return fail("CalibrationStoreError", loaded.error().message());
  if (steps.contains("calibration-loaded")) pause("calibration-loaded");
  algorithms::UnconditionalCommitGate gate;
  auto saved = store.persist_record(tool_record(), std::move(*artifact), gate);
  if (!saved) return fail("CalibrationStoreError", saved.error().message());
  std::cout << "saved " << saved->record_id << std::endl;
  return 0;
}

int calibration_load(const fs::path& root, const Steps& steps) {
  std::optional<platform::testing::ScopedRenameFault> at_sweep;
  std::optional<platform::testing::ScopedListingHook> at_read;
  if (steps.contains("calibration-sweep")) {
    at_sweep.emplace(
        [](const fs::path& from, const fs::path&) {
          if (from.filename().string().ends_with(".backup")) pause("calibration-sweep");
          return false;
        },
        0);
  }
  if (steps.contains("calibration-read")) {
    // The load lists the root once to see what waits to be swept, then again
    // under the content lock to read: a name seen twice starts the second.
    at_read.emplace(
        [passes = 1, seen = std::set<std::string>()](const fs::path&, std::string_view name) mutable {
          if (seen.insert(std::string(name)).second) return;
          seen = {std::string(name)};
          if (++passes == 2) pause("calibration-read");
        });
  }
  CalibrationStore store(root,
                         [](const std::string& text) { std::cout << "warning: " << text << std::endl; });
  if (auto loaded = store.load_records(); !loaded)
    return fail("CalibrationStoreError", loaded.error().message());
  for (const algorithms::CalibrationRecord& record : store.records()) {
    auto artifact = store.artifact_path(record, kArtifactPath);
    std::cout << "record " << record.record_id << " "
              << (artifact ? std::string("artifact ok") : artifact.error().message()) << std::endl;
  }
  for (const algorithms::InvalidCalibrationRecord& invalid : store.invalid_records()) {
    std::cout << "invalid " << invalid.path.string() << ": " << invalid.text << std::endl;
  }
  std::cout << "loaded " << store.records().size() << std::endl;
  return 0;
}

int capture_save(const fs::path& root) {
  auto store = algorithms::CaptureStore::open(
      root, [](const std::string& text) { std::cout << "warning: " << text << std::endl; });
  if (!store) return fail("CaptureStoreError", store.error().message());
  algorithms::CapturePlan plan;
  plan.package_ids = {"stub.hand"};
  plan.identity = algorithms::capture_plan_identity(plan.package_ids);
  plan.stages = {{"open", "Open", 1, false}};
  algorithms::CaptureSet set;
  set.operator_id = "op";
  set.source_id = "glove.main.left";
  set.side = "left";
  set.created_at = static_cast<double>(platform::wall_clock_unix_ns()) / 1e9;
  set.requirements = {{"open", 1, false}};
  set.stage_samples = {{"open", {{json::Value::object(), 0.25}}}};
  auto saved = store->save(plan, std::move(set));
  if (!saved) return fail("CaptureStoreError", saved.error().message());
  std::cout << "saved " << *(*saved)->payload_sha256 << std::endl;
  return 0;
}

}  // namespace

std::optional<int> run_record_store_command(const std::optional<std::string>& home,
                                            const std::vector<std::string>& command,
                                            const std::optional<std::string>& pause_at) {
  const std::string& name = command.front();
  const bool calibration = name == "calibration-save" || name == "calibration-load";
  if (!calibration && name != "capture-save") return std::nullopt;
  fs::path data_home;
  if (home) {
    data_home = *home;
  } else {
    auto resolved = data_home_from_env();
    if (!resolved) return fail("DataPathError", resolved.error().message());
    data_home = *resolved;
  }
  if (name == "capture-save" && command.size() == 1) return capture_save(data_home / "glove" / "captures");
  auto root = calibrations_dir(data_home, "glove");
  if (!root) return fail("DataPathError", root.error().message());
  if (name == "calibration-save" && command.size() <= 2) {
    return calibration_save(*root, command.size() == 2 ? command[1] : "joints: 5\n", steps_of(pause_at));
  }
  if (name == "calibration-load" && command.size() == 1) return calibration_load(*root, steps_of(pause_at));
  return std::nullopt;
}

}  // namespace movra::tools
