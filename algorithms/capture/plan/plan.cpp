/*
 * Turns the packages or targets a caller offers into a prepared capture run, and later measures
 * that run against stored samples. prepare_capture selects the source's routes that serve the
 * side, copies one package per plan id and hands the copies to resolve_capture_plan, which merges
 * their stages and computes the identity. The finished run holds copies of the registry's routes
 * and packages, not pointers to them. CapturePlan::public_view then derives a status from the run
 * without changing it. Refusals travel back as CapturePlanError values, and the first one found
 * ends the work.
 */
#include "algorithms/capture/plan/plan.hpp"

#include <algorithm>
#include <set>

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii_identifier.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {
namespace {

using Kind = CapturePlanError::Kind;

std::unexpected<CapturePlanError> fail(Kind kind, std::string text) {
  return std::unexpected(CapturePlanError{std::move(text), kind});
}

// A target without a side serves whichever side is asked for; otherwise the texts must be equal,
// so "Left" does not match "left".
bool serves_side(const ConfiguredCalibrationRoute& route, std::string_view side) {
  const auto& target_side = route.target.side();
  return !target_side || target_side->text() == side;
}

std::string not_configured_text(const std::string& package_id) {
  return "algorithm package " + bounded_escaped(package_id) + " is not configured for this SDK instance";
}

// Picks the most specific explanation available: first a matching unavailable skeleton route with
// its reason, then a package the registry knows but has no route for here, and last the plain text
// without source or side.
std::string not_configured_text(const AlgorithmRegistry& registry, std::string_view source,
                                std::string_view side, const std::string& package_id) {
  for (const UnavailableSkeletonRoute& entry : registry.unavailable_skeleton_routes()) {
    const auto& entry_side = entry.target.side();
    if (entry.source == source && (!entry_side || entry_side->text() == side) &&
        entry.package_id == package_id) {
      return "algorithm package " + bounded_escaped(package_id) + " is not configured for source " +
             bounded_escaped(source) + " target " + bounded_escaped(entry.target.text()) +
             ": built-in skeleton route is unavailable: " + entry.reason;
    }
  }
  const auto position = registry.package_position(package_id);
  if (position && *position < registry.packages().size()) {
    return "algorithm package " + bounded_escaped(package_id) + " is not configured for source " +
           bounded_escaped(source) + " side " + std::string(side) + " in this SDK instance";
  }
  return not_configured_text(package_id);
}

// Folds one manifest into the stages gathered so far. For example, a stage declared optional with
// 30 samples and then required with 50 becomes one required stage with 50. The first declaration
// fixes the position and the prompt; later prompts for the same id are dropped.
void merge_stages(std::vector<CaptureStagePlan>& stages, const CalibrationManifest& manifest) {
  for (const CalibrationWorkflowStage& stage : manifest.calibration_workflow) {
    const auto known = std::ranges::find(stages, stage.id, &CaptureStagePlan::stage_id);
    if (known == stages.end()) {
      stages.push_back({stage.id, stage.prompt, stage.sample_count, stage.optional});
      continue;
    }
    known->required_sample_count = std::max(known->required_sample_count, stage.sample_count);
    known->optional = known->optional && stage.optional;
  }
}

}  // namespace

std::string_view name(CaptureStatusState state) noexcept {
  switch (state) {
    case CaptureStatusState::NotRequired:
      return "not_required";
    case CaptureStatusState::Ready:
      return "ready";
    case CaptureStatusState::NeedsCapture:
      return "needs_capture";
  }
  return "needs_capture";
}

// The order of the ids counts: {"a", "b"} hashes the text ["a","b"], while {"b", "a"} gives a
// different identity.
std::string capture_plan_identity(const std::vector<std::string>& package_ids) {
  // The writer copies every byte but '"', '\' and controls as it stands, so
  // the text (and with it every capture file name) depends on the ids only.
  json::TextWriter writer;
  writer.begin_array();
  for (const std::string& id : package_ids) writer.string(id);
  writer.end_array();
  return digest::sha256_hex(writer.text());
}

std::expected<std::vector<std::string>, CapturePlanError> normalize_candidate_package_ids(
    const std::vector<std::string>& ids) {
  std::set<std::string> sorted;  // std::string compares by bytes, a prefix first
  for (const std::string& id : ids) {
    // Ids are checked in the caller's order, before sorting, so the error names the first bad one
    // as given.
    if (!text::is_ascii_identifier(id))
      return fail(Kind::InvalidPackageId, "invalid capture-plan package ID: " + bounded_escaped(id));
    sorted.insert(id);
  }
  // The set can be empty here only if the caller passed no ids, because each id was either
  // inserted or refused.
  if (sorted.empty())
    return fail(Kind::EmptyCandidates, "capture plan requires at least one candidate package ID");
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

const ConfiguredCalibrationRoute* find_source_route(const AlgorithmRegistry& registry,
                                                    std::string_view source, std::string_view side,
                                                    std::string_view package_id) {
  for (const ConfiguredCalibrationRoute* route : registry.source_routes(source)) {
    if (serves_side(*route, side) && route->package_id() == package_id) return route;
  }
  return nullptr;
}

std::expected<CapturePlan, CapturePlanError> resolve_capture_plan(
    std::vector<std::string> package_ids, std::vector<ResolvedNativePackage> packages) {
  std::map<std::string_view, const ResolvedNativePackage*> index;
  // The index points into `packages`, so that vector must stay untouched until the loop below is
  // done. For a repeated id the first package wins.
  for (const ResolvedNativePackage& package : packages) index.try_emplace(package.package_id(), &package);
  // Equal sizes catch surplus and repeated packages; the lookup in the loop catches a missing one.
  // Ids {a, b} with packages {a, a} index one entry against two ids and are refused.
  if (index.size() != package_ids.size()) {
    return fail(Kind::PackageResolution, "resolved package set does not match the normalized candidate set");
  }
  CapturePlan plan;
  for (const std::string& id : package_ids) {
    const auto found = index.find(id);
    if (found == index.end())
      return fail(Kind::PackageResolution, "candidate package " + bounded_escaped(id) + " was not resolved");
    const ResolvedNativePackage& package = *found->second;
    plan.resolved_packages.push_back({package.package_id(), package.version_text()});
    merge_stages(plan.stages, package.calibration);
  }
  // The identity must be computed before the ids are moved into the plan.
  plan.identity = capture_plan_identity(package_ids);
  plan.package_ids = std::move(package_ids);
  plan.packages = std::move(packages);
  return plan;
}

std::expected<std::shared_ptr<const PreparedCaptureRun>, CapturePlanError> prepare_capture(
    const std::shared_ptr<const AlgorithmRegistry>& registry, std::string_view source, std::string_view side,
    std::string_view operator_id, const CaptureCandidates& candidates) {
  auto run = std::make_shared<PreparedCaptureRun>();
  run->operator_id = std::string(operator_id);
  const std::vector<const ConfiguredCalibrationRoute*> source_routes = registry->source_routes(source);
  std::vector<const ConfiguredCalibrationRoute*> selected;
  std::vector<std::string> plan_ids;

  if (const auto* by_package = std::get_if<CaptureCandidates::PackageIds>(&candidates.value)) {
    auto ids = normalize_candidate_package_ids(by_package->ids);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // Every id needs at least one route before anything is selected, so one unconfigured package
    // refuses the whole request.
    for (const std::string& id : *ids) {
      if (find_source_route(*registry, source, side, id) == nullptr) {
        return fail(Kind::PackageNotConfigured, not_configured_text(*registry, source, side, id));
      }
    }
    // Walking the routes rather than the ids keeps the source's route order and selects all routes
    // of a package that serve the side. The binary search relies on the ids having been sorted by
    // normalize_candidate_package_ids.
    for (const ConfiguredCalibrationRoute* route : source_routes) {
      if (serves_side(*route, side) && std::ranges::binary_search(*ids, route->package_id())) {
        selected.push_back(route);
      }
    }
    plan_ids = std::move(*ids);
  } else {
    const auto& targets = std::get<CaptureCandidates::Targets>(candidates.value).targets;
    // Route order decides here too, so order and duplicates in the requested targets have no
    // effect. Plan ids are kept in the order their first route appears, not sorted; routes for
    // packages b, a, b give the ids {b, a}.
    for (const ConfiguredCalibrationRoute* route : source_routes) {
      if (!serves_side(*route, side) || std::ranges::find(targets, route->target) == targets.end()) continue;
      selected.push_back(route);
      if (std::ranges::find(plan_ids, route->package_id()) == plan_ids.end())
        plan_ids.push_back(route->package_id());
    }
    if (selected.empty()) {
      return fail(Kind::EmptyCandidates,
                  "capture preparation requires at least one active configured target");
    }
  }

  std::vector<ResolvedNativePackage> resolved;
  for (const std::string& id : plan_ids) {
    // The first selected route of a package supplies both the package and its bone configuration,
    // even when several routes share that package.
    const auto route = std::ranges::find_if(selected, [&](const auto* r) { return r->package_id() == id; });
    if (route == selected.end()) {
      return fail(Kind::PackageNotConfigured, not_configured_text(id));
    }
    ResolvedNativePackage copy = (*route)->package;
    copy.bone_configuration = (*route)->bone_configuration;
    resolved.push_back(std::move(copy));
  }
  // `resolved` is passed as a copy because the run takes the original below.
  auto plan = resolve_capture_plan(std::move(plan_ids), resolved);
  if (!plan) return std::unexpected(std::move(plan.error()));

  run->source = std::string(source);
  run->side = std::string(side);
  run->packages = std::move(resolved);
  for (const ConfiguredCalibrationRoute* route : selected) {
    run->routes.push_back(*route);
    run->targets.push_back(route->target);
  }
  run->plan = std::move(*plan);
  return run;
}

CaptureStatus CapturePlan::public_view(std::shared_ptr<const PreparedCaptureRun> run,
                                       const std::map<std::string, CaptureStageSample>& stored) {
  CaptureStatus status;
  const CapturePlan& plan = run->plan;
  bool ready = true;
  for (const CaptureStagePlan& stage : plan.stages) {
    // Only the presence of a sample counts here; the required count is passed on, not compared. A
    // missing optional stage is still reported as missing but leaves the state ready.
    const bool missing = !stored.contains(stage.stage_id);
    status.stages.push_back({stage.stage_id, stage.required_sample_count, missing});
    if (missing && !stage.optional) ready = false;
  }
  status.state = plan.stages.empty() ? CaptureStatusState::NotRequired
                 : ready             ? CaptureStatusState::Ready
                                     : CaptureStatusState::NeedsCapture;
  // `plan` refers into the run, so it is copied before the pointer is handed over.
  status.plan = plan;
  status.run = std::move(run);
  return status;
}

}  // namespace movra::algorithms
