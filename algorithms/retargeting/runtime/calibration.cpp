// The retargeting runtime's calibration side: a finished job's record
// installed on its route, and a route's calibration readiness.
#include <utility>
#include <vector>

#include "algorithms/retargeting/runtime/route_slot.hpp"
#include "algorithms/retargeting/runtime/runtime.hpp"

namespace movra::algorithms {

using runtime_detail::route_text;
using runtime_detail::stage_record_digests;

// Every test comes before the commit, so a refused record leaves the route's chain, digests and
// readiness as they were. The generation is tested twice: here early, to spare building a chain
// for a stale job, and again inside commit_chain, whose answer decides.
std::expected<void, std::string> RetargetingRuntime::activate_calibration(
    CalibrationRecord record, std::uint64_t generation, const ConfiguredCalibrationRoute& job_route) {
  if (record.source.text() != job_route.source || record.target != job_route.target) {
    return std::unexpected("calibration record does not match the retained route binding");
  }
  RouteSlot* route = nullptr;
  // The slot's enabled flag is not looked at in this search; a worker that is disabled or not
  // active is turned away by is_current below.
  for (auto& slot : routes_) {
    if (slot->worker->source() == record.source && slot->worker->target() == record.target) {
      route = slot.get();
      break;
    }
  }
  if (route == nullptr) {
    return std::unexpected("calibration route " + route_text(record.source.text(), record.target) +
                           " is not configured");
  }
  if (!route->worker->is_current(generation)) {
    return std::unexpected("calibration source generation is no longer active");
  }
  const ResolvedNativePackage& package = job_route.package;
  if (record.package_id.value_or("") != package.package_id() ||
      record.package_version.value_or("") != package.version_text()) {
    return std::unexpected("calibration record does not match the resolved package");
  }
  auto required = package.package->required_calibration_artifact(
      AlgorithmSelection{record.retargeting_algorithm_id, record.retargeting_algorithm_version});
  if (!required) {
    return std::unexpected(std::move(required.error().message));
  }
  RouteStage stage;
  stage.manifest = package.retargeting;
  stage.calibration = package.calibration;
  stage.required_artifact = *required;
  stage.package = package.package;
  stage.set_bone_configuration(job_route.bone_configuration);
  std::vector<RouteStage> stages;
  stages.push_back(std::move(stage));
  RouteLifecycle lifecycle = RouteLifecycle::create(
      record.source, record.target, std::move(stages), context_.calibration_store, context_.operator_id,
      RouteLifecycleForce{context_.capture_force, context_.calibration_force});
  // The record is given away here, so its source, target and algorithm have to be read before this
  // call.
  if (auto applied = lifecycle.apply_record(std::move(record)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  auto chain = lifecycle.create_retargeting_chain();
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  // A chain that is not ready arrives as a value, not as an error, so it needs its own test:
  // std::get below would throw on it.
  if (std::holds_alternative<RouteNotReady>(*chain)) {
    return std::unexpected("calibration route is not ready to activate");
  }
  // The source may have been activated again since the first test. A job made for generation 4
  // that gets here when the worker is at 5 has its stages destroyed, and the digests and readiness
  // below stay untouched.
  if (!route->worker->commit_chain(std::move(std::get<RetargetingStages>(*chain)), generation)) {
    return std::unexpected("calibration source generation changed before activation");
  }
  // The digests go in before the readiness because calibration_readiness reads them in the
  // opposite order: were Ready set first, it could be judged by the digests of the previous
  // record.
  route->worker->set_capture_payload_hashes(stage_record_digests(lifecycle));
  route->worker->set_readiness(false);
  return {};
}

// Ready is checked against the capture store on each call. The downgrade is only in the answer,
// not in the worker, so a later call can report Ready again once the payloads are found.
std::optional<CalibrationReadiness> RetargetingRuntime::calibration_readiness(const SourceId& source,
                                                                              const TargetId& target) {
  for (auto& slot : routes_) {
    if (!slot->enabled.load() || slot->worker->source() != source || slot->worker->target() != target) {
      continue;
    }
    CalibrationReadinessState state = slot->worker->readiness();
    if (state == CalibrationReadinessState::Ready) {
      for (const std::string& digest : slot->worker->capture_payload_hashes()) {
        // A failed lookup counts like a missing payload, and one such digest is enough. With no
        // digests the state stays Ready.
        auto held = capture_store_.contains_payload(digest);
        if (!held || !*held) {
          state = CalibrationReadinessState::NeedsCalibration;
          break;
        }
      }
    }
    return CalibrationReadiness{state, context_.operator_id};
  }
  return std::nullopt;
}

}  // namespace movra::algorithms
