/*
 * Builds calibration plans, one job per target, either from a completed capture or from configured
 * routes alone. Both ways check the targets, find the route of each, verify its bone configuration
 * file and ask the package for its required artifact; the capture way also matches packages and
 * picks the samples for each workflow stage. The first target that fails ends the call with its
 * error, so a caller never gets a partly filled plan.
 */
#include "algorithms/calibration/plan/plan.hpp"

#include <map>
#include <set>
#include <utility>

#include "algorithms/bone_config/bone_config.hpp"
#include "core/json/value.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {
namespace {

using Kind = CalibrationStartError::Kind;

// The result converts to the return type of any function here that fails with
// CalibrationStartError, whatever its success type is.
std::unexpected<CalibrationStartError> fail(Kind kind, std::string text,
                                            std::vector<MissingRequirement> missing = {}) {
  return std::unexpected(CalibrationStartError{std::move(text), std::move(missing), kind});
}

// Calibration metadata as compared: an absent object is an empty one.
json::Value metadata_of(const ResolvedNativePackage& package) {
  return package.calibration.metadata.value_or(json::Value::object());
}

// The package identity a capture was prepared for: everything calibration
// depends on. The retargeting algorithm and the bone slot do not count.
bool same_prepared_package(const ResolvedNativePackage& a, const ResolvedNativePackage& b) {
  // The workflow is compared as a whole, so a package whose stages differ in any compared part is
  // no match even with equal ids and versions.
  return a.package_id() == b.package_id() && a.version_text() == b.version_text() &&
         a.calibration.id == b.calibration.id && a.calibration.version == b.calibration.version &&
         a.calibration.calibration_workflow == b.calibration.calibration_workflow &&
         json::strict_equal(metadata_of(a), metadata_of(b));
}

bool side_differs(const TargetId& target, const std::string& side) {
  // A target without a side fits either side.
  return target.side().has_value() && target.side()->text() != side;
}

ResolvedNativePackage job_capabilities(const ConfiguredCalibrationRoute& route,
                                       const ResolvedNativePackage& package) {
  // Works on a copy: the bone configuration of the route replaces whatever the package carried,
  // and the route's own package stays as it was.
  ResolvedNativePackage capabilities = package;
  capabilities.bone_configuration = route.bone_configuration;
  return capabilities;
}

std::expected<void, CalibrationStartError> check_bone_configuration(const ConfiguredCalibrationRoute& route) {
  // A route without a bone configuration passes at once, and so does one holding the algorithm
  // default, which has no path to check. Otherwise the file is read and hashed again on each call.
  if (!route.bone_configuration) return {};
  if (auto verified = verify_bone_configuration_fingerprint(*route.bone_configuration); !verified) {
    return fail(Kind::BoneConfigInvalidated, std::move(verified.error()));
  }
  return {};
}

std::expected<std::optional<std::string>, CalibrationStartError> required_artifact(
    const ResolvedNativePackage& capabilities) {
  // Has three outcomes: an error, an artifact, or success with no value, which is not a failure
  // and goes into the job as it is.
  auto required = capabilities.package->required_calibration_artifact(
      AlgorithmSelection{capabilities.retargeting.id, capabilities.retargeting.version});
  if (!required) return fail(Kind::StaticArtifact, std::move(required.error().message));
  return std::move(*required);
}

}  // namespace

// The indices are positions in the capture set the job was planned from, so pass that same set:
// at() throws on one that is too short, and another set of enough length would yield the wrong
// samples. Jobs planned from activation records have no indices and give an empty list.
std::vector<CaptureStageSample> CalibrationJob::selected_samples(const CaptureSet& capture_set) const {
  std::vector<CaptureStageSample> samples;
  samples.reserve(selected_sample_indices.size());
  for (const std::size_t index : selected_sample_indices)
    samples.push_back(capture_set.stage_samples.at(index));
  return samples;
}

// The capture, its set and its run are dereferenced unchecked, so none may be null. Checks on the
// capture as a whole come first, then those of each target in the order given.
std::expected<std::shared_ptr<const CalibrationPlan>, CalibrationStartError>
CalibrationPlan::from_completed_capture(const std::shared_ptr<const CompletedCapture>& capture,
                                        std::vector<TargetId> targets) {
  if (targets.empty()) return fail(Kind::EmptyTargets, "calibration requires at least one target");
  {
    // A pass of its own, so a duplicate is reported before any other fault of a target, and before
    // the loop below starts moving targets out.
    std::set<std::string> seen;
    for (const TargetId& target : targets) {
      if (!seen.insert(target.text()).second) {
        return fail(Kind::DuplicateTarget,
                    "calibration target " + bounded_escaped(target.text()) + " is duplicated");
      }
    }
  }
  const CaptureSet& set = *capture->capture_set;
  const PreparedCaptureRun& run = *capture->run;
  if (set.source_id != run.source || set.operator_id != run.operator_id) {
    return fail(Kind::CaptureMismatch, "completed capture does not match its prepared run");
  }
  if (set.side != run.side) {
    return fail(Kind::SideMismatch, "completed capture side does not match its prepared run");
  }
  // The last sample of a repeated stage id is the one found.
  std::map<std::string, std::size_t, std::less<>> sample_by_stage;
  // Stage ids a, b, a give a = 2 and b = 1.
  for (std::size_t i = 0; i < set.stage_samples.size(); ++i)
    sample_by_stage[set.stage_samples[i].stage_id] = i;

  auto plan = std::make_shared<CalibrationPlan>();
  for (TargetId& target : targets) {
    const ConfiguredCalibrationRoute* route = nullptr;
    std::size_t matches = 0;
    // Runs through all routes instead of stopping at the first hit, because two routes for one
    // target are refused just like none. Once past the count check, route is not null.
    for (const ConfiguredCalibrationRoute& candidate : run.routes) {
      if (candidate.target == target) {
        route = &candidate;
        ++matches;
      }
    }
    if (matches != 1) {
      return fail(Kind::TargetNotPrepared, "calibration target " + bounded_escaped(target.text()) +
                                               " was not uniquely prepared by Capture");
    }
    if (route->source != set.source_id) {
      return fail(Kind::CaptureMismatch,
                  "calibration target " + bounded_escaped(target.text()) + " belongs to another source");
    }
    if (side_differs(target, set.side)) {
      return fail(Kind::SideMismatch,
                  "calibration target " + bounded_escaped(target.text()) + " has the wrong side");
    }
    // Serves only to show that the run still holds a matching package; the job is built from the
    // route's package, whose algorithm and bone slot may differ from the match.
    const ResolvedNativePackage* prepared = nullptr;
    for (const ResolvedNativePackage& package : run.packages) {
      if (same_prepared_package(package, route->package)) {
        prepared = &package;
        break;
      }
    }
    if (prepared == nullptr) {
      return fail(Kind::PackageMismatch,
                  "calibration target " + bounded_escaped(target.text()) + " lost its prepared package");
    }
    ResolvedNativePackage capabilities = job_capabilities(*route, route->package);
    // Comes before the samples are counted, so a changed bone file is reported even when stages
    // are short as well.
    if (auto checked = check_bone_configuration(*route); !checked) return std::unexpected(checked.error());

    const auto& stages = capabilities.calibration.calibration_workflow;
    std::vector<MissingRequirement> missing;
    std::vector<std::size_t> selected;
    for (const CalibrationWorkflowStage& stage : stages) {
      const auto found = sample_by_stage.find(stage.id);
      const std::uint64_t available =
          found == sample_by_stage.end() ? 0 : set.stage_samples[found->second].frames.size();
      // The second test matters for a stage that asks for 0 samples: with no sample recorded, 0 >=
      // 0 holds and found would be the end iterator. A required stage then counts as missing with
      // 0 of 0. With 30 asked for and 12 there, a required stage is listed as missing and an
      // optional one is left out of the job without an error.
      if (available >= stage.sample_count && found != sample_by_stage.end()) {
        selected.push_back(found->second);
      } else if (!stage.optional) {
        missing.push_back({stage.id, stage.sample_count, available});
      }
    }
    // Tested after the loop, so the error lists all lacking stages of this target; later targets
    // are not looked at.
    if (!missing.empty()) {
      return fail(Kind::MissingRequirements,
                  "completed capture does not satisfy a selected calibration route", std::move(missing));
    }
    auto artifact = required_artifact(capabilities);
    if (!artifact) return std::unexpected(std::move(artifact.error()));

    // Braced initializers are evaluated left to right, so the package id and version are read
    // before capabilities is moved from. Reordering these members could break that.
    CalibrationJob job{std::move(target),           capabilities.package_id(),
                       capabilities.version_text(), *route,
                       std::move(capabilities),     std::move(selected),
                       std::move(*artifact),        capture->capture_set};
    plan->jobs.push_back(std::move(job));
  }
  plan->source = run.source;
  plan->side = run.side;
  plan->operator_id = run.operator_id;
  // Becomes a pointer to const here, so callers cannot alter the plan through it.
  return plan;
}

// Needs no capture: routes come from the registry, and there is no package matching or sample
// counting. Its jobs have an empty sample selection and a null capture set, which code using them
// must allow for.
std::expected<std::shared_ptr<const CalibrationPlan>, CalibrationStartError>
CalibrationPlan::from_activation_records(const AlgorithmRegistry& registry, std::string source,
                                         std::string side, std::string operator_id,
                                         std::vector<TargetId> targets) {
  if (targets.empty())
    return fail(Kind::EmptyTargets, "activation from records requires at least one target");
  auto plan = std::make_shared<CalibrationPlan>();
  std::set<std::string> seen;
  for (TargetId& target : targets) {
    // Checked within the main loop here, so a fault of an earlier target is reported before a
    // later duplicate. The set keeps its own texts, which makes it harmless that earlier targets
    // have been moved out.
    if (!seen.insert(target.text()).second) {
      return fail(Kind::DuplicateTarget,
                  "activation from records target " + bounded_escaped(target.text()) + " is duplicated");
    }
    if (side_differs(target, side)) {
      return fail(Kind::SideMismatch,
                  "activation from records target " + bounded_escaped(target.text()) + " has the wrong side");
    }
    // Null means that no route joins this source and target.
    const ConfiguredCalibrationRoute* route = registry.calibration_route(source, target);
    if (route == nullptr) {
      return fail(Kind::TargetNotPrepared, "activation from records route " + bounded_escaped(source) +
                                               " -> " + bounded_escaped(target.text()) +
                                               " is not configured");
    }
    if (auto checked = check_bone_configuration(*route); !checked) return std::unexpected(checked.error());
    ResolvedNativePackage capabilities = job_capabilities(*route, route->package);
    auto artifact = required_artifact(capabilities);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    // The same left-to-right rule applies: id and version are taken before capabilities is moved.
    CalibrationJob job{std::move(target),           capabilities.package_id(),
                       capabilities.version_text(), *route,
                       std::move(capabilities),     {},
                       std::move(*artifact),        nullptr};
    plan->jobs.push_back(std::move(job));
  }
  // Moved only after the loop, which reads source and side again for every target.
  plan->source = std::move(source);
  plan->side = std::move(side);
  plan->operator_id = std::move(operator_id);
  return plan;
}

}  // namespace movra::algorithms
