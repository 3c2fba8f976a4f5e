#include "algorithms/retargeting/route/lifecycle/lifecycle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/text/debug_quote.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::algorithms {

namespace {

// How often the artifacts are checked and opened again when a save of
// another process replaced one in between (only where no lock can be had).
constexpr int kOpenAttempts = 4;

// An applied artifact held open, and the path that names the open file.
struct OpenArtifact {
  platform::ReadFile file;
  std::filesystem::path path;
};

enum class ArtifactUnopened : std::uint8_t {
  Changed,      // the file there is not the record's (any more)
  Unavailable,  // it cannot be handed on as an open file: a link, no path names an open file
};

// The applied artifact opened without following a link, its bytes checked
// against the record, and the path that reopens the open file.
// Carries C10 (docs/stores.md).
std::expected<std::shared_ptr<const OpenArtifact>, ArtifactUnopened> open_checked_artifact(
    const AppliedCalibration& applied) {
  if (!applied.record.artifact) return std::unexpected(ArtifactUnopened::Unavailable);
  auto file = platform::ReadFile::open_no_follow(*applied.artifact_path);
  if (!file) {
    return std::unexpected(file.error().code == ENOENT ? ArtifactUnopened::Changed
                                                       : ArtifactUnopened::Unavailable);
  }
  if (file->kind() != platform::EntryKind::File) return std::unexpected(ArtifactUnopened::Unavailable);
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(ArtifactUnopened::Unavailable);
  if (!check_artifact_bytes(*applied.record.artifact, *bytes))
    return std::unexpected(ArtifactUnopened::Changed);
  auto path = file->reopening_path();
  if (!path) return std::unexpected(ArtifactUnopened::Unavailable);
  return std::make_shared<const OpenArtifact>(OpenArtifact{std::move(*file), std::move(*path)});
}

// A retargeter whose artifact stays open while it lives: the library may
// read it again by the path it was given.
class ArtifactKeepingRetargeter final : public Retargeter {
 public:
  ArtifactKeepingRetargeter(std::shared_ptr<const OpenArtifact> artifact, std::unique_ptr<Retargeter> inner)
      : artifact_(std::move(artifact)), inner_(std::move(inner)) {}

  std::expected<RetargetingStepOutput, std::string> step(const json::Value& input,
                                                         const RetargetingStepContext& context) override {
    return inner_->step(input, context);
  }

 private:
  std::shared_ptr<const OpenArtifact> artifact_;  // closed after the retargeter is gone
  std::unique_ptr<Retargeter> inner_;
};

}  // namespace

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

// Carries C10 (docs/stores.md).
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

// Carries C10 (docs/stores.md).
std::expected<RetargetingChainResult, std::string> RouteLifecycle::create_retargeting_chain() {
  if (!ready()) {
    return RouteNotReady{};
  }
  // The store's content lock, held shared, keeps other processes from
  // swapping a record folder while the artifacts are checked and opened.
  // The hand library is then handed each artifact as the open file (a path
  // that names it), and the lock goes before the library works: a save
  // meanwhile changes nothing the library reads. Only an artifact that
  // cannot be handed on open goes by its path in the store, and then the
  // hold lasts until the last creation. The runtime's store lock is held
  // only for the check.
  CalibrationContentHold hold;
  std::vector<std::shared_ptr<const OpenArtifact>> opened(stages_.size());
  bool by_path = false;
  bool changed = false;
  for (int attempt = 1;; ++attempt) {
    auto store = store_->lock(kCalibrationStoreLockPoisoned);
    hold = store->hold_content();
    if (!resolve_artifacts_in(*store, &hold)) {
      return RouteNotReady{};
    }
    by_path = false;
    changed = false;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
      opened[i].reset();
      const RouteStage& stage = stages_[i];
      if (!stage.applied || !stage.applied->artifact_path) continue;
      auto artifact = open_checked_artifact(*stage.applied);
      if (artifact) {
        opened[i] = std::move(*artifact);
      } else {
        changed = changed || artifact.error() == ArtifactUnopened::Changed;
        by_path = true;
      }
    }
    // Only where no lock could be had can a save land between the check and
    // the opening: check again, and it finds the record that save made.
    if (!changed || attempt == kOpenAttempts) break;
  }
  // Saves landing each time: no artifact that checks can be handed on now.
  if (changed) return RouteNotReady{};
  if (!by_path) hold = CalibrationContentHold();
  RetargetingStages chain;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    const RouteStage& stage = stages_[i];
    std::optional<ValidatedCalibrationArtifact> artifact;
    if (stage.applied && stage.applied->artifact_path) {
      artifact = ValidatedCalibrationArtifact{opened[i] ? opened[i]->path : *stage.applied->artifact_path,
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
    std::unique_ptr<Retargeter> made = std::move(*retargeter);
    if (opened[i]) made = std::make_unique<ArtifactKeepingRetargeter>(opened[i], std::move(made));
    if (auto pushed =
            push_retargeting_stage(chain, stage.manifest.id, std::move(made), stage.applied, stage.package);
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
