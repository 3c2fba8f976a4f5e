#pragma once
// The calibration lifecycle of one retargeting route: the route's stages in
// execution order, each with the calibration record applied to it, if any.
// A stage with a calibration manifest and no applied record is pending; a
// route with no pending stage is ready, and only a ready route whose
// artifacts still resolve gets a chain of retargeters.
//
// The lifecycle has no lock of its own (its owner serialises access); it
// takes the shared calibration store lock only while it reads the store, and
// never while retargeters are created. The store's content lock (a file lock
// between processes) is held while the artifacts are checked and opened,
// not while the hand library works on them.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/calibration/store/store.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/retargeting/bindings/bindings.hpp"
#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "algorithms/retargeting/execution/step.hpp"
#include "core/ids/ids.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kCalibrationStoreLockPoisoned = "calibration store lock poisoned";

// The calibration store behind the runtime's calibration store lock.
using SharedCalibrationStore = std::shared_ptr<platform::Mutex<CalibrationStore>>;

// The two flags of the automatic calibration context the lifecycle reads.
struct RouteLifecycleForce {
  bool capture_force = false;
  bool calibration_force = false;
};

struct RouteStage {
  RetargetingManifest manifest;
  std::optional<AppliedCalibration> applied;
  std::optional<CalibrationManifest> calibration;  // present when the stage needs a calibration
  std::optional<std::string> required_artifact;    // e.g. "artifacts/hand_system.yaml"
  std::optional<BoneConfiguration> bone_configuration;
  std::shared_ptr<const LoadedNativePackage> package;

  [[nodiscard]] bool pending() const noexcept { return calibration.has_value() && !applied.has_value(); }
  void set_bone_configuration(std::optional<BoneConfiguration> bone_configuration);
};

// A ready route whose artifacts do not resolve, or a pending one.
struct RouteNotReady {};
using RetargetingChainResult = std::variant<RetargetingStages, RouteNotReady>;

class RouteLifecycle {
 public:
  // Resolves the artifacts once (the result is not used).
  [[nodiscard]] static RouteLifecycle create(SourceId source, TargetId target, std::vector<RouteStage> stages,
                                             SharedCalibrationStore store, std::string operator_id,
                                             RouteLifecycleForce force);

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] const TargetId& target() const noexcept { return target_; }
  [[nodiscard]] const std::string& operator_id() const noexcept { return operator_id_; }
  [[nodiscard]] const std::vector<RouteStage>& stages() const noexcept { return stages_; }
  [[nodiscard]] std::vector<RouteStage>& stages() noexcept { return stages_; }
  [[nodiscard]] bool ready() const;

  // Under a force flag every calibrated stage loses its record and none is
  // taken; else each pending stage takes the store's fitting record (no
  // artifact yet), lookup failures leaving it pending. Then the artifacts
  // are resolved. True when some stage is still pending.
  bool refresh_from_store();

  // A finished calibration job's record for the first pending stage, which
  // must be of the route's source, target and calibration algorithm.
  [[nodiscard]] std::expected<void, std::string> apply_record(CalibrationRecord record);

  // Every stage that requires an artifact must hold a record whose artifact
  // resolves in the store, or it loses the record (the store keeps it, and
  // its warning sink hears why). A record that another process has since
  // replaced by a newer save gives way to that one.
  bool resolve_artifacts();

  // The chain of a ready route, not ready, or the first creation failure
  // ("failed to create retargeter {id}@{version} for {source} -> {target}:
  // {message}"). Each retargeter is given the artifact of the record its
  // stage applies, as checked: the artifact is checked and opened under one
  // hold of the store's content lock, its bytes checked once more through
  // the open file, and the retargeter is given a path that names that open
  // file (kept open while the retargeter lives), so a save after the hold
  // cannot change what the library reads. An artifact that cannot be handed
  // on that way (a link made by hand, no such path on this system) is given
  // by its path in the store, and then the hold lasts until the last
  // creation. Where no lock can be had, an artifact that no longer checks
  // once opened (a save landed in between) is checked again, at most four
  // times, and then the route is not ready.
  [[nodiscard]] std::expected<RetargetingChainResult, std::string> create_retargeting_chain();

  // Whether some stage's applied record equals `record` in every field.
  [[nodiscard]] bool holds_record(const CalibrationRecord& record) const;

  // The applied record of the first stage of these capabilities' package and
  // algorithms whose record is of this route and its operator.
  [[nodiscard]] std::optional<CalibrationRecord> applied_record_for(
      const PackageCapabilities& capabilities) const;

 private:
  RouteLifecycle(SourceId source, TargetId target, std::vector<RouteStage> stages,
                 SharedCalibrationStore store, std::string operator_id, RouteLifecycleForce force)
      : source_(std::move(source)),
        target_(std::move(target)),
        stages_(std::move(stages)),
        operator_id_(std::move(operator_id)),
        force_(force),
        store_(std::move(store)) {}

  bool resolve_artifacts_in(CalibrationStore& store, const CalibrationContentHold* held);

  SourceId source_;
  TargetId target_;
  std::vector<RouteStage> stages_;
  std::string operator_id_;
  RouteLifecycleForce force_;
  SharedCalibrationStore store_;
};

}  // namespace movra::algorithms
