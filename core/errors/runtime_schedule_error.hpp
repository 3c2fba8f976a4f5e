#pragma once
// The runtime scheduler's error, as far as the core needs it: the build and
// the start of the robot system wrap it and print its message unchanged.

#include <string>
#include <utility>
#include <variant>

#include "core/errors/error_base.hpp"

namespace movra {

class RuntimeScheduleError final : public ErrorBase {
 public:
  // A task whose tick period is NaN, infinite or negative.
  struct InvalidPeriod {
    std::string task;
    double period = 0.0;
  };

  using Variant = std::variant<InvalidPeriod>;

  MOVRA_VARIANT_ERROR_MEMBERS(RuntimeScheduleError)

  // "runtime task {} has an invalid tick period: {}" with the period as the
  // shortest decimal that reads back to it ("NaN", "inf", "-inf").
  [[nodiscard]] std::string message() const override;
  // InvalidPeriod { task: "...", period: ... }
  [[nodiscard]] std::string diagnostic() const override;
};

}  // namespace movra
