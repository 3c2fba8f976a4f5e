#include "algorithms/retargeting/route/lifecycle/lifecycle.hpp"

#include <algorithm>
#include <utility>

#include "core/text/debug_quote.hpp"

namespace movra::algorithms {

void RouteStage::set_bone_configuration(std::optional<BoneConfiguration> configuration) {
  bone_configuration = std::move(configuration);
}

RouteLifecycle RouteLifecycle::create(SourceId source, TargetId target, std::vector<RouteStage> stages,
                                      SharedCalibrationStore store, std::string operator_id,
                                      RouteLifecycleForce force) {
  RouteLifecycle lifecycle(std::move(source), std::move(target), std::move(stages), std::move(store),
                           std::move(operator_id), force);
  (void)lifecycle.resolve_artifacts();
  return lifecycle;
}

bool RouteLifecycle::ready() const {
  return std::ranges::none_of(stages_, [](const RouteStage& stage) { return stage.pending(); });
}

bool RouteLifecycle::refresh_from_store() {
  const bool forced = force_.capture_force || force_.calibration_force;
  if (forced) {
    for (RouteStage& stage : stages_) {
      if (stage.calibration) {
        stage.applied.reset();
      }
    }
  }
  {
    auto store = store_->lock(kCalibrationStoreLockPoisoned);
    for (RouteStage& stage : stages_) {
      if (!stage.pending()) {
        continue;
      }
      CalibrationRecordQuery query = CalibrationRecordQuery::create(
          source_, target_, stage.manifest.id,
          stage.manifest.version ? std::optional<std::string_view>(*stage.manifest.version) : std::nullopt,
          stage.calibration->id);
      set_query_package(query, stage.package->descriptor().package_id,
                        stage.package->descriptor().package_version);
      query.operator_id = operator_id_;
      if (stage.calibration->version) {
        set_query_calibration_version(query, stage.calibration->version);
      }
      if (stage.bone_configuration) {
        set_query_bone_configuration(query, stage.bone_configuration->source,
                                     stage.bone_configuration->fingerprint);
      }
      auto found = find_calibration_record(store->records(), query);
      if (!found || found->outcome != CalibrationRecordLookup::Outcome::Found || forced) {
        continue;
      }
      auto path = store->record_file_path(*found->record);
      stage.applied = AppliedCalibration{std::move(*found->record),
                                         path ? std::optional<std::filesystem::path>(*path) : std::nullopt};
    }
  }
  (void)resolve_artifacts();
  return !ready();
}

std::expected<void, std::string> RouteLifecycle::apply_record(CalibrationRecord record) {
  auto stage = std::ranges::find_if(stages_, [](const RouteStage& s) { return s.pending(); });
  if (stage == stages_.end()) {
    return std::unexpected(std::string("calibration record completed for an already-ready route"));
  }
  if (record.source != source_ || record.target != target_ ||
      record.calibration_algorithm_id != stage->calibration->id) {
    return std::unexpected(std::string("calibration job result does not match its automatic route"));
  }
  AppliedCalibration applied{std::move(record)};
  {
    auto store = store_->lock(kCalibrationStoreLockPoisoned);
    if (auto path = store->record_file_path(applied.record)) {
      applied.record_path = *path;
    }
    if (stage->required_artifact) {
      auto artifact = store->artifact_path(applied.record, *stage->required_artifact);
      if (!artifact) {
        return std::unexpected(artifact.error().message());
      }
      if (*artifact) {
        applied.artifact_path = (*artifact)->first;
        applied.artifact_relative_path = (*artifact)->second;
      }
    }
  }
  stage->applied = std::move(applied);
  return {};
}

bool RouteLifecycle::resolve_artifacts() {
  auto store = store_->lock(kCalibrationStoreLockPoisoned);
  return resolve_artifacts_in(*store, nullptr);
}

bool RouteLifecycle::resolve_artifacts_in(CalibrationStore& store, const CalibrationContentHold* held) {
  bool resolved = true;
  for (RouteStage& stage : stages_) {
    if (!stage.required_artifact) {
      continue;
    }
    if (stage.applied) {
      // Another process may have saved a newer record of this identity since
      // the store was read; the route then takes that one.
      auto artifact = store.current_artifact_path(stage.applied->record, *stage.required_artifact, held);
      if (artifact && *artifact) {
        stage.applied->artifact_path = (*artifact)->first;
        stage.applied->artifact_relative_path = (*artifact)->second;
        continue;
      }
      // The store keeps the record; the route goes on without it, and says so.
      store.warn("route " + bounded_escaped(source_.text()) + " -> " + bounded_escaped(target_.text()) +
                 " let calibration record " + bounded_escaped(stage.applied->record.record_id) + " go: " +
                 (artifact ? std::string("the record has no artifact") : artifact.error().message()));
    }
    stage.applied.reset();
    resolved = false;
  }
  return resolved;
}

std::expected<RetargetingChainResult, std::string> RouteLifecycle::create_retargeting_chain() {
  if (!ready()) {
    return RouteNotReady{};
  }
  // The hand library opens each artifact by its path after the check: the
  // store's content lock, held shared from the check to the last creation,
  // keeps another process from swapping in a record of other bytes in
  // between. The runtime's store lock is held only for the check.
  CalibrationContentHold hold;
  {
    auto store = store_->lock(kCalibrationStoreLockPoisoned);
    hold = store->hold_content();
    if (!resolve_artifacts_in(*store, &hold)) {
      return RouteNotReady{};
    }
  }
  RetargetingStages chain;
  for (const RouteStage& stage : stages_) {
    std::optional<ValidatedCalibrationArtifact> artifact;
    if (stage.applied && stage.applied->artifact_path) {
      artifact = ValidatedCalibrationArtifact{*stage.applied->artifact_path,
                                              stage.applied->artifact_relative_path
                                                  ? stage.applied->artifact_relative_path->generic_string()
                                                  : std::string()};
    }
    auto retargeter = stage.package->create_retargeter(
        source_, target_, AlgorithmSelection{stage.manifest.id, stage.manifest.version},
        artifact ? &*artifact : nullptr, stage.bone_configuration ? &*stage.bone_configuration : nullptr);
    const auto failure = [&](const std::string& message) {
      return "failed to create retargeter " + bounded_escaped(stage.manifest.id) + "@" +
             bounded_escaped(version_text(stage.manifest.version)) + " for " +
             bounded_escaped(source_.text()) + " -> " + bounded_escaped(target_.text()) + ": " + message;
    };
    if (!retargeter) {
      return std::unexpected(failure(retargeter.error().message));
    }
    if (auto pushed = push_retargeting_stage(chain, stage.manifest.id, std::move(*retargeter), stage.applied,
                                             stage.package);
        !pushed) {
      return std::unexpected(failure(pushed.error()));
    }
  }
  return chain;
}

bool RouteLifecycle::holds_record(const CalibrationRecord& record) const {
  return std::ranges::any_of(
      stages_, [&](const RouteStage& stage) { return stage.applied && stage.applied->record == record; });
}

std::optional<CalibrationRecord> RouteLifecycle::applied_record_for(
    const PackageCapabilities& capabilities) const {
  for (const RouteStage& stage : stages_) {
    if (!stage.applied || !stage.calibration) {
      continue;
    }
    const CalibrationRecord& record = stage.applied->record;
    if (stage.package->descriptor().package_id == capabilities.package_id() &&
        stage.package->descriptor().package_version == capabilities.package_version() &&
        stage.manifest.id == capabilities.retargeting.id &&
        stage.manifest.version == capabilities.retargeting.version &&
        stage.calibration->id == capabilities.calibration.id &&
        stage.calibration->version == capabilities.calibration.version && record.source == source_ &&
        record.target == target_ && record.operator_id && *record.operator_id == operator_id_) {
      return record;
    }
  }
  return std::nullopt;
}

}  // namespace movra::algorithms
