/*
 * Sets up routes for tests: a calibration store and one fake capability package under the
 * fixture's folder, plus a running worker with its thread for each target. The lifecycles, records
 * and specs it hands out are built from that same package and source, so they agree with each
 * other. A route is named by its position in the target list given to the constructor.
 */
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/route_fixture.hpp"

#include <stdexcept>
#include <utility>

#include "core/ids/uuid.hpp"

namespace movra::algorithms::testing {

AutomaticRoutes::AutomaticRoutes(std::vector<std::string> targets) {
  std::filesystem::create_directories(folder_.path() / "packages");
  store_ =
      std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, folder_.path() / "calibrations");
  // The store has to load before a lifecycle uses it; a failure stops the setup with an exception.
  if (!store_->lock(kCalibrationStoreLockPoisoned)->load_records()) {
    throw std::runtime_error("calibration store does not load");
  }
  FakeCapabilitiesSpec recipe = hand_capabilities_spec();
  recipe.adapter = adapter_;
  package_ = fake_capabilities(folder_.path() / "packages", recipe);
  const SourceId source = SourceId::create(std::string(kAutomaticSource)).value();
  for (const std::string& text : targets) {
    // Targets, workers and threads are appended together, so one index addresses the same route in
    // all three.
    targets_.push_back(TargetId::parse(text).value());
    auto spawned = RouteWorker::spawn(source, targets_.back(), AwaitingCalibrationChain{},
                                      CalibrationReadinessState::NeedsCalibration);
    if (!spawned) {
      throw std::runtime_error(spawned.error());
    }
    workers_.push_back(std::move(spawned->worker));
    threads_.push_back(std::move(spawned->thread));
  }
}

// Workers are disabled before the first join, because a join waits for its thread to end.
AutomaticRoutes::~AutomaticRoutes() {
  for (const auto& worker : workers_) {
    worker->disable();
  }
  for (platform::Thread& thread : threads_) {
    thread.join();
  }
}

TargetId AutomaticRoutes::target(std::size_t route) const { return targets_.at(route); }

// Builds a new single-stage lifecycle per call, but over the shared store.
RouteLifecycle AutomaticRoutes::lifecycle(std::size_t route) const {
  RouteStage stage;
  stage.manifest = package_.retargeting;
  stage.calibration = package_.calibration;
  stage.package = package_.package;
  return RouteLifecycle::create(SourceId::create(std::string(kAutomaticSource)).value(), targets_.at(route),
                                {std::move(stage)}, store_, "op", {});
}

CalibrationRecord AutomaticRoutes::record(std::size_t route) const {
  CalibrationRecord record{.source = SourceId::create(std::string(kAutomaticSource)).value(),
                           .target = targets_.at(route)};
  // A new random id per call, so two records for one route differ in identity while their package
  // and algorithm fields match.
  record.record_id = ids::random_uuid_hex().value();
  record.retargeting_algorithm_id = package_.retargeting.id;
  record.retargeting_algorithm_version = package_.retargeting.version;
  record.calibration_algorithm_id = package_.calibration.id;
  record.calibration_algorithm_version = package_.calibration.version;
  record.package_id = package_.package_id();
  record.package_version = package_.package_version();
  record.operator_id = "op";
  // 64 characters is the length of a SHA-256 digest in hex.
  record.capture_payload_sha256 = std::string(64, 'c');
  record.created_at = 100;
  record.data = json::Value::object();
  return record;
}

std::vector<AutomaticRouteSpec> AutomaticRoutes::specs() const {
  std::vector<AutomaticRouteSpec> specs;
  for (std::size_t route = 0; route < targets_.size(); ++route) {
    // A target named "skeleton" starts disabled. A target without a name compares unequal to it
    // and is enabled.
    specs.push_back(
        AutomaticRouteSpec{.source = SourceId::create(std::string(kAutomaticSource)).value(),
                           .target = targets_[route],
                           .lifecycle = lifecycle(route),
                           .route = workers_[route],
                           .enabled = targets_[route].name() != std::optional<std::string>("skeleton")});
  }
  return specs;
}

}  // namespace movra::algorithms::testing
