#include "algorithms/retargeting/route/lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"
#include "core/digest/sha256.hpp"
#include "core/ids/uuid.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using testing::fake_capabilities;
using testing::FakeCapabilitiesSpec;
using testing::hand_capabilities_spec;
using testing::ScriptedAdapter;

constexpr std::string_view kHandArtifact = "artifacts/hand_system.yaml";

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() {
    std::filesystem::create_directories(folder_.path() / "packages");
    store_ =
        std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, folder_.path() / "calibrations");
    EXPECT_TRUE(store_->lock(kCalibrationStoreLockPoisoned)->load_records().has_value());
    adapter_->required_artifact = std::string(kHandArtifact);
  }

  PackageCapabilities capabilities(std::optional<std::string> retargeting_version = "1.0") {
    FakeCapabilitiesSpec recipe = hand_capabilities_spec();
    recipe.retargeting.version = std::move(retargeting_version);
    recipe.adapter = adapter_;
    return fake_capabilities(folder_.path() / "packages", recipe);
  }

  static RouteStage stage_of(const PackageCapabilities& capabilities, bool calibrated = true,
                             bool requires_artifact = true) {
    RouteStage stage;
    stage.manifest = capabilities.retargeting;
    if (calibrated) {
      stage.calibration = capabilities.calibration;
    }
    if (requires_artifact) {
      stage.required_artifact = std::string(kHandArtifact);
    }
    stage.package = capabilities.package;
    return stage;
  }

  RouteLifecycle lifecycle_of(std::vector<RouteStage> stages, RouteLifecycleForce force = {}) {
    return RouteLifecycle::create(SourceId::create("glove.main.left").value(),
                                  TargetId::parse("hand.~.left").value(), std::move(stages), store_,
                                  "default", force);
  }

  static CalibrationRecord record_of(const PackageCapabilities& capabilities) {
    CalibrationRecord record{.source = SourceId::create("glove.main.left").value(),
                             .target = TargetId::parse("hand.~.left").value()};
    record.record_id = ids::random_uuid_hex().value();
    record.retargeting_algorithm_id = capabilities.retargeting.id;
    record.retargeting_algorithm_version = capabilities.retargeting.version;
    record.calibration_algorithm_id = capabilities.calibration.id;
    record.calibration_algorithm_version = capabilities.calibration.version;
    record.package_id = capabilities.package_id();
    record.package_version = capabilities.package_version();
    record.operator_id = "default";
    record.created_at = 100;
    record.data = json::Value::object();
    record.data["scale"] = 1;
    return record;
  }

  CalibrationRecord persist(CalibrationRecord record, std::string_view artifact_path = kHandArtifact) {
    auto artifact =
        CalibrationArtifact::create(std::string(artifact_path), "application/yaml", "utf-8", "a: 1\n");
    EXPECT_TRUE(artifact.has_value());
    UnconditionalCommitGate gate;
    auto stored = store_->lock(kCalibrationStoreLockPoisoned)
                      ->persist_record(std::move(record), std::move(*artifact), gate);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().message());
    return *stored;
  }

  // The route's record stored, then a child process that saves it `saves`
  // times more, each time with other artifact bytes, and then writes the
  // file `done`; its exit code counts the saves that failed.
  std::unique_ptr<platform::testing::ChildProcess> start_saving(const PackageCapabilities& package,
                                                                const std::filesystem::path& done,
                                                                int saves = 200) {
    persist(record_of(package));
    const std::filesystem::path root = folder_.path() / "calibrations";
    return std::make_unique<platform::testing::ChildProcess>([&](const platform::testing::ChildSide& side) {
      CalibrationStore store(root);
      UnconditionalCommitGate gate;
      int failed = 0;
      side.ready();
      for (int round = 1; round <= saves; ++round) {
        CalibrationRecord record = record_of(package);
        record.created_at += round;
        auto artifact = CalibrationArtifact::create(std::string(kHandArtifact), "application/yaml", "utf-8",
                                                    "a: " + std::to_string(round) + "\n");
        if (!artifact || !store.persist_record(std::move(record), std::move(*artifact), gate)) ++failed;
      }
      platform::testing::write_file(done, "");
      return std::min(failed, 100);
    });
  }

  platform::testing::TemporaryFolder folder_;
  SharedCalibrationStore store_;
  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>();
};

TEST_F(Lifecycle, StoredRecordBuildsAChainUntilItsArtifactGoes) {
  const PackageCapabilities package = capabilities();
  const CalibrationRecord stored = persist(record_of(package));
  RouteLifecycle lifecycle = lifecycle_of({stage_of(package)});
  EXPECT_TRUE(lifecycle.stages()[0].pending());

  EXPECT_FALSE(lifecycle.refresh_from_store());
  ASSERT_TRUE(lifecycle.stages()[0].applied.has_value());
  EXPECT_TRUE(lifecycle.holds_record(stored));
  ASSERT_TRUE(lifecycle.stages()[0].applied->artifact_path.has_value());
  const std::filesystem::path artifact = *lifecycle.stages()[0].applied->artifact_path;
  EXPECT_TRUE(artifact.generic_string().ends_with(kHandArtifact));

  auto chain = lifecycle.create_retargeting_chain();
  ASSERT_TRUE(chain.has_value()) << chain.error();
  ASSERT_TRUE(std::holds_alternative<RetargetingStages>(*chain));
  const RetargetingStages& stages = std::get<RetargetingStages>(*chain);
  ASSERT_EQ(stages.size(), 1u);
  ASSERT_NE(stages[0].calibration, nullptr);
  EXPECT_EQ(stages[0].calibration->record, stored);
  EXPECT_EQ(adapter_->received_artifact_bytes, (std::vector<std::string>{"a: 1\n"}));
  EXPECT_EQ(lifecycle.applied_record_for(package), stored);

  std::filesystem::remove(artifact);
  auto after = lifecycle.create_retargeting_chain();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::holds_alternative<RouteNotReady>(*after));
  EXPECT_TRUE(lifecycle.stages()[0].pending());
  EXPECT_EQ(store_->lock(kCalibrationStoreLockPoisoned)->records().size(), 1u);  // still stored
}

TEST_F(Lifecycle, ApplyRecordAndChainFailures) {
  const PackageCapabilities package = capabilities();

  RouteLifecycle ready = lifecycle_of({stage_of(package, false, false)});
  EXPECT_EQ(ready.apply_record(record_of(package)).error(),
            "calibration record completed for an already-ready route");

  RouteLifecycle two = lifecycle_of({stage_of(package), stage_of(package)});
  CalibrationRecord other_source = record_of(package);
  other_source.source = SourceId::create("glove.other.left").value();
  EXPECT_EQ(two.apply_record(other_source).error(),
            "calibration job result does not match its automatic route");
  CalibrationRecord other_algorithm = record_of(package);
  other_algorithm.calibration_algorithm_id = "another";
  EXPECT_EQ(two.apply_record(other_algorithm).error(),
            "calibration job result does not match its automatic route");
  EXPECT_TRUE(two.stages()[0].pending());

  const CalibrationRecord misplaced = persist(record_of(package), "artifacts/other.yaml");
  RouteLifecycle wrong_artifact = lifecycle_of({stage_of(package)});
  EXPECT_EQ(wrong_artifact.apply_record(misplaced).error(),
            "invalid calibration record: artifact path must be artifacts/hand_system.yaml");
  EXPECT_TRUE(wrong_artifact.stages()[0].pending());
  // The refresh finds it, but resolving its artifact drops it again.
  EXPECT_TRUE(wrong_artifact.refresh_from_store());

  const PackageCapabilities unversioned = capabilities(std::nullopt);
  adapter_->refusal = "engine refused";
  adapter_->required_artifact.reset();
  RouteLifecycle refused = lifecycle_of({stage_of(unversioned, false, false)});
  EXPECT_EQ(refused.create_retargeting_chain().error(),
            "failed to create retargeter hand-retarget@<unversioned> for glove.main.left -> hand.~.left: "
            "engine refused");
  adapter_->refusal.reset();

  RouteLifecycle blocked = lifecycle_of({stage_of(package, false, true)});
  auto not_ready = blocked.create_retargeting_chain();
  ASSERT_TRUE(not_ready.has_value());
  EXPECT_TRUE(std::holds_alternative<RouteNotReady>(*not_ready));

  RouteLifecycle empty = lifecycle_of({});
  auto none = empty.create_retargeting_chain();
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(std::holds_alternative<RetargetingStages>(*none));
  EXPECT_TRUE(std::get<RetargetingStages>(*none).empty());
}

TEST_F(Lifecycle, ForceFlagsLeaveCalibratedStagesPending) {
  const PackageCapabilities package = capabilities();
  const CalibrationRecord stored = persist(record_of(package));
  for (const RouteLifecycleForce force :
       {RouteLifecycleForce{true, false}, RouteLifecycleForce{false, true}}) {
    RouteLifecycle lifecycle = lifecycle_of({stage_of(package), stage_of(package, false, false)}, force);
    ASSERT_TRUE(lifecycle.apply_record(stored).has_value());
    EXPECT_TRUE(lifecycle.refresh_from_store());
    EXPECT_TRUE(lifecycle.stages()[0].pending());
  }
}

TEST_F(Lifecycle, HoldsRecordComparesEveryField) {
  const PackageCapabilities package = capabilities();
  const CalibrationRecord stored = persist(record_of(package));
  RouteLifecycle lifecycle = lifecycle_of({stage_of(package)});
  ASSERT_TRUE(lifecycle.apply_record(stored).has_value());
  EXPECT_TRUE(lifecycle.holds_record(stored));
  CalibrationRecord later = stored;
  later.created_at += 1;
  EXPECT_FALSE(lifecycle.holds_record(later));
  CalibrationRecord real_scale = stored;
  real_scale.data["scale"] = 1.0;
  EXPECT_FALSE(lifecycle.holds_record(real_scale));
}

// Another process saves the route's record again and again, with other
// artifact bytes each time, while this one loads the store and builds the
// route from it as an instance does (from the record its binding found, or
// by a refresh): a record loaded just before a newer save no longer checks
// against the artifact on disk, and the route must take the newer record
// rather than start without a calibration.
TEST_F(Lifecycle, RoutesKeepTheirStoredCalibrationWhileAnotherProcessSaves) {
  const PackageCapabilities package = capabilities();
  const std::filesystem::path root = folder_.path() / "calibrations";
  const std::filesystem::path done = folder_.path() / "done";
  auto saver = start_saving(package, done);
  ASSERT_TRUE(saver->wait_ready());
  int rounds = 0;
  int dropped = 0;
  for (bool last = false; !last; ++rounds) {
    last = std::filesystem::exists(done);  // one more after the saves ended
    auto store = std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, root);
    std::vector<RouteStage> stages{stage_of(package)};
    {
      auto held = store->lock(kCalibrationStoreLockPoisoned);
      ASSERT_TRUE(held->load_records().has_value());
      ASSERT_EQ(held->records().size(), 1u);
      if (rounds % 2 == 0) stages[0].applied = AppliedCalibration{held->records()[0]};
    }
    RouteLifecycle lifecycle = RouteLifecycle::create(SourceId::create("glove.main.left").value(),
                                                      TargetId::parse("hand.~.left").value(),
                                                      std::move(stages), store, "default", {});
    if (rounds % 2 == 1) (void)lifecycle.refresh_from_store();
    if (!lifecycle.ready()) {
      ++dropped;
      continue;
    }
    // What the route holds is what the store now lists, and it resolves.
    const AppliedCalibration& applied = *lifecycle.stages()[0].applied;
    EXPECT_EQ(store->lock(kCalibrationStoreLockPoisoned)->records(),
              std::vector<CalibrationRecord>{applied.record});
    EXPECT_TRUE(applied.artifact_path.has_value());
  }
  EXPECT_EQ(saver->wait(), 0) << "saves failed";
  EXPECT_EQ(dropped, 0) << "routes that started without their stored calibration, of " << rounds;
}

// The artifact a retargeter was handed, by its bytes, is the one its stage's
// record names.
void expect_given_the_applied_artifact(const RetargetingStages& stages, const ScriptedAdapter& adapter) {
  ASSERT_EQ(stages.size(), 1u);
  ASSERT_NE(stages[0].calibration, nullptr);
  ASSERT_TRUE(stages[0].calibration->record.artifact.has_value());
  ASSERT_FALSE(adapter.received_artifact_bytes.empty());
  EXPECT_EQ(digest::sha256_hex(adapter.received_artifact_bytes.back()),
            stages[0].calibration->record.artifact->sha256);
}

// The hand library opens the artifact by the path it is given, after the
// route checked it, and may take long over its engine. A save of another
// store (a process of its own, as far as the lock file goes) at that very
// moment goes through at once rather than wait for the library and be
// refused, and the library still reads the artifact of the record the route
// applies, then and for as long as the retargeter lives, though that
// record's folder is gone from the store.
// Proves C10 (docs/stores.md).
TEST_F(Lifecycle, ASaveWhileTheHandLibraryCreatesItsEngineGoesThroughAndTheLibraryReadsTheAppliedArtifact) {
  const PackageCapabilities package = capabilities();
  const CalibrationRecord stored = persist(record_of(package));
  RouteLifecycle lifecycle = lifecycle_of({stage_of(package)});
  ASSERT_FALSE(lifecycle.refresh_from_store());
  CalibrationStore other(folder_.path() / "calibrations");
  std::optional<std::string> saved;
  adapter_->on_create = [&] {
    CalibrationRecord newer = record_of(package);
    newer.created_at += 1;
    auto artifact =
        CalibrationArtifact::create(std::string(kHandArtifact), "application/yaml", "utf-8", "a: 2\n");
    UnconditionalCommitGate gate;
    auto done = other.persist_record(std::move(newer), std::move(*artifact), gate);
    saved = done ? std::string("saved") : done.error().message();
  };
  auto chain = lifecycle.create_retargeting_chain();
  ASSERT_TRUE(chain.has_value()) << chain.error();
  ASSERT_TRUE(std::holds_alternative<RetargetingStages>(*chain));
  EXPECT_EQ(saved, "saved");
  expect_given_the_applied_artifact(std::get<RetargetingStages>(*chain), *adapter_);
  EXPECT_EQ(std::get<RetargetingStages>(*chain)[0].calibration->record, stored);
  EXPECT_EQ(adapter_->received_artifact_bytes, std::vector<std::string>{"a: 1\n"});
  // The store holds the newer record alone now; the path the library was
  // given still reads the applied one.
  CalibrationStore reopened(folder_.path() / "calibrations");
  ASSERT_TRUE(reopened.load_records().has_value());
  ASSERT_EQ(reopened.records().size(), 1u);
  EXPECT_NE(reopened.records()[0].record_id, stored.record_id);
  ASSERT_EQ(adapter_->received_artifacts.size(), 1u);
  EXPECT_EQ(platform::testing::read_file(adapter_->received_artifacts[0]), "a: 1\n");
}

// The same with a real second process saving records of other artifact
// bytes as fast as it can: every route built here is handed the artifact of
// the record it reports as applied, and none starts without its record.
// Proves C10 (docs/stores.md).
TEST_F(Lifecycle, EveryRouteIsGivenTheArtifactOfTheRecordItApplies) {
  const PackageCapabilities package = capabilities();
  const std::filesystem::path root = folder_.path() / "calibrations";
  const std::filesystem::path done = folder_.path() / "done";
  auto saver = start_saving(package, done, 100);
  ASSERT_TRUE(saver->wait_ready());
  int rounds = 0;
  int not_ready = 0;
  int mismatched = 0;
  for (bool last = false; !last; ++rounds) {
    last = std::filesystem::exists(done);
    auto store = std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, root);
    ASSERT_TRUE(store->lock(kCalibrationStoreLockPoisoned)->load_records().has_value());
    RouteLifecycle lifecycle = RouteLifecycle::create(SourceId::create("glove.main.left").value(),
                                                      TargetId::parse("hand.~.left").value(),
                                                      {stage_of(package)}, store, "default", {});
    (void)lifecycle.refresh_from_store();
    auto chain = lifecycle.create_retargeting_chain();
    ASSERT_TRUE(chain.has_value()) << chain.error();
    if (!std::holds_alternative<RetargetingStages>(*chain)) {
      ++not_ready;
      continue;
    }
    const auto& stages = std::get<RetargetingStages>(*chain);
    if (digest::sha256_hex(adapter_->received_artifact_bytes.back()) !=
        stages[0].calibration->record.artifact->sha256)
      ++mismatched;
  }
  EXPECT_EQ(saver->wait(), 0) << "saves failed";
  EXPECT_EQ(mismatched, 0) << "retargeters given another record's artifact, of " << rounds;
  EXPECT_EQ(not_ready, 0) << "routes without their stored calibration, of " << rounds;
}

// A save of another process stopped (a debugger, Ctrl-Z) or killed between
// its two renames leaves the record folder missing and the old record under
// its backup name. A route of this process, whose store read the record
// before, keeps it: the check and the library read the backup, which holds
// the record the next sweep restores, and nothing is let go.
// Proves C5 (docs/stores.md).
TEST_F(Lifecycle, ARouteKeepsItsRecordBesideASaveStoppedOrKilledBetweenItsRenames) {
  const PackageCapabilities package = capabilities();
  const std::filesystem::path root = folder_.path() / "calibrations";
  std::vector<std::string> warnings;
  store_ = std::make_shared<platform::Mutex<CalibrationStore>>(
      std::in_place, root, [&](const std::string& text) { warnings.push_back(text); });
  const CalibrationRecord stored = persist(record_of(package));
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    RouteLifecycle lifecycle = lifecycle_of({stage_of(package)});
    ASSERT_FALSE(lifecycle.refresh_from_store());
    platform::testing::ChildProcess saver([&](const platform::testing::ChildSide& side) {
      platform::testing::ScopedRenameFault at_second_rename(
          [&](const std::filesystem::path& from, const std::filesystem::path&) {
            if (from.filename().string().ends_with(".staging")) {
              side.ready();
              side.wait_released();
            }
            return false;
          },
          0);
      CalibrationStore store(root);
      CalibrationRecord newer = record_of(package);
      newer.created_at += 1;
      auto artifact =
          CalibrationArtifact::create(std::string(kHandArtifact), "application/yaml", "utf-8", "a: 2\n");
      UnconditionalCommitGate gate;
      return store.persist_record(std::move(newer), std::move(*artifact), gate) ? 0 : 1;
    });
    ASSERT_TRUE(saver.wait_ready());
    EXPECT_FALSE(std::filesystem::exists(root / calibration_record_identity(stored)));
    if (killed) {
      saver.kill();
    } else {
      saver.stop();
    }
    auto chain = lifecycle.create_retargeting_chain();
    ASSERT_TRUE(chain.has_value()) << chain.error();
    ASSERT_TRUE(std::holds_alternative<RetargetingStages>(*chain));
    expect_given_the_applied_artifact(std::get<RetargetingStages>(*chain), *adapter_);
    EXPECT_EQ(std::get<RetargetingStages>(*chain)[0].calibration->record, stored);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    saver.kill();
    CalibrationStore reopened(root);  // sweeps: the old record back in its place
    ASSERT_TRUE(reopened.load_records().has_value());
    ASSERT_EQ(reopened.records(), std::vector<CalibrationRecord>{stored});
  }
}

// A route that does let its record go (its artifact is gone) says why.
// Proves C10 (docs/stores.md).
TEST_F(Lifecycle, ARouteThatLetsItsRecordGoSaysWhy) {
  const PackageCapabilities package = capabilities();
  std::vector<std::string> warnings;
  store_ = std::make_shared<platform::Mutex<CalibrationStore>>(
      std::in_place, folder_.path() / "calibrations",
      [&](const std::string& text) { warnings.push_back(text); });
  const CalibrationRecord stored = persist(record_of(package));
  RouteLifecycle lifecycle = lifecycle_of({stage_of(package)});
  ASSERT_FALSE(lifecycle.refresh_from_store());
  const std::filesystem::path artifact = *lifecycle.stages()[0].applied->artifact_path;
  std::filesystem::remove(artifact);
  auto chain = lifecycle.create_retargeting_chain();
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(std::holds_alternative<RouteNotReady>(*chain));
  EXPECT_EQ(warnings,
            std::vector<std::string>{"route glove.main.left -> hand.~.left let calibration record " +
                                     stored.record_id + " go: calibration store I/O failed: open file " +
                                     artifact.string() + ": No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace movra::algorithms
