// Diagnostic and message forms of the small error records.

#include "core/errors/config_error.hpp"
#include "core/errors/debug_format.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/errors/model_serialization_error.hpp"
#include "core/errors/runtime_schedule_error.hpp"

namespace movra {

// Builds the debug text of small error records by passing field names and rendered values to
// diag::record, where message and task texts are quoted by diag::text first and nested errors
// supply their own diagnostic().
std::string ModelSerializationError::diagnostic() const {
  return diag::record("ModelSerializationError", {{"message", diag::text(message_)}});
}

std::string ConfigError::diagnostic() const {
  return diag::record("ConfigError", {{"message", diag::text(message_)}});
}

std::string DeviceRuntimeError::diagnostic() const {
  // The source's diagnostic goes in unquoted, so chains nest: Some(GloveControlError { code: 7 }).
  const std::string source = source_ ? diag::tuple("Some", source_->diagnostic()) : std::string("None");
  return diag::record("DeviceRuntimeError", {{"message", diag::text(message_)}, {"source", source}});
}

std::string RuntimeScheduleError::message() const {
  // std::get throws std::bad_variant_access for another alternative, so a new one needs handling
  // here and in diagnostic().
  const auto& invalid = std::get<InvalidPeriod>(value_);
  return "runtime task " + invalid.task + " has an invalid tick period: " + shortest_decimal(invalid.period);
}

std::string RuntimeScheduleError::diagnostic() const {
  const auto& invalid = std::get<InvalidPeriod>(value_);
  return diag::record("InvalidPeriod",
                      {{"task", diag::text(invalid.task)}, {"period", shortest_decimal(invalid.period)}});
}

}  // namespace movra
