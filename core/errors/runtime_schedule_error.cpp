// The message and diagnostic form of a runtime schedule refusal.

#include "core/errors/runtime_schedule_error.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

std::string RuntimeScheduleError::message() const {
  const auto& invalid = std::get<InvalidPeriod>(value_);
  return "runtime task " + invalid.task + " has an invalid tick period: " + shortest_decimal(invalid.period);
}

std::string RuntimeScheduleError::diagnostic() const {
  const auto& invalid = std::get<InvalidPeriod>(value_);
  return diag::record("InvalidPeriod",
                      {{"task", diag::text(invalid.task)}, {"period", shortest_decimal(invalid.period)}});
}

}  // namespace movra
