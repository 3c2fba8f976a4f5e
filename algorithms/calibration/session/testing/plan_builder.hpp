#pragma once
// Calibration plans for the session tests: `jobs` jobs of "glove.main.left"
// for the targets hand.t0.left, hand.t1.left, ..., all of one package.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "algorithms/calibration/plan/plan.hpp"

namespace movra::algorithms::testing {

// Operator "op"; each job of package "pkg" 1.0.0 with `capture` as its
// capture (null: none).
inline std::shared_ptr<CalibrationPlan> calibration_plan(
    std::size_t jobs, const ResolvedNativePackage& package,
    std::shared_ptr<const CaptureSet> capture = nullptr) {
  auto plan = std::make_shared<CalibrationPlan>();
  plan->source = "glove.main.left";
  plan->side = "left";
  plan->operator_id = "op";
  for (std::size_t i = 0; i < jobs; ++i) {
    const auto target = *TargetId::parse("hand.t" + std::to_string(i) + ".left");
    plan->jobs.push_back(CalibrationJob{target,
                                        "pkg",
                                        "1.0.0",
                                        {plan->source, target, package, std::nullopt},
                                        package,
                                        {},
                                        std::nullopt,
                                        capture});
  }
  return plan;
}

}  // namespace movra::algorithms::testing
