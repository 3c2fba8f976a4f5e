#pragma once
// Routes of "glove.main.left" for automatic calibration tests: a package of
// the stand-in hand library whose adapter gives echoing retargeters, a
// temporary calibration store, one route worker thread per route and the
// route descriptions over them. Each route's single stage needs a
// calibration ("hand-calibrate") and no artifact.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms::testing {

inline constexpr std::string_view kAutomaticSource = "glove.main.left";

class AutomaticRoutes {
 public:
  // One route per target text, e.g. "hand.one.left".
  explicit AutomaticRoutes(std::vector<std::string> targets);
  AutomaticRoutes(const AutomaticRoutes&) = delete;
  AutomaticRoutes& operator=(const AutomaticRoutes&) = delete;
  // Disables and joins every route worker.
  ~AutomaticRoutes();

  [[nodiscard]] const std::filesystem::path& root() const { return folder_.path(); }
  [[nodiscard]] const SharedCalibrationStore& store() const { return store_; }
  [[nodiscard]] const PackageCapabilities& package() const { return package_; }
  [[nodiscard]] const std::vector<std::shared_ptr<RouteWorker>>& workers() const { return workers_; }
  [[nodiscard]] TargetId target(std::size_t route) const;

  // A lifecycle of the route whose stage is pending.
  [[nodiscard]] RouteLifecycle lifecycle(std::size_t route) const;
  // A record of the route's package, source, target and operator "op".
  [[nodiscard]] CalibrationRecord record(std::size_t route) const;
  // The descriptions for the orchestrator, a lifecycle each.
  [[nodiscard]] std::vector<AutomaticRouteSpec> specs() const;

 private:
  platform::testing::TemporaryFolder folder_{"automatic-routes"};
  SharedCalibrationStore store_;
  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>();
  PackageCapabilities package_;
  std::vector<TargetId> targets_;
  std::vector<std::shared_ptr<RouteWorker>> workers_;
  std::vector<platform::Thread> threads_;
};

}  // namespace movra::algorithms::testing
