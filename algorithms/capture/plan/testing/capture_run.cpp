/*
 * Fills a capture run directly from a spec, bypassing package resolution, while still using the
 * real identity function.
 */
#include "algorithms/capture/plan/testing/capture_run.hpp"

#include <utility>

namespace movra::algorithms::testing {

std::shared_ptr<PreparedCaptureRun> prepared_capture_run(CaptureRunSpec wanted) {
  auto run = std::make_shared<PreparedCaptureRun>();
  run->source = std::move(wanted.source);
  run->side = "left";
  run->operator_id = std::move(wanted.operator_id);
  run->plan.package_ids = std::move(wanted.package_ids);
  // Reads the ids from the plan, since the spec's were just moved out.
  run->plan.identity = capture_plan_identity(run->plan.package_ids);
  run->plan.stages = std::move(wanted.stages);
  return run;
}

}  // namespace movra::algorithms::testing
