/*
 * Builds a calibration progress record from nested parts: a session's progress owns one job's
 * progress, which may own a failure. The constructors move their arguments into private members
 * that are then read only through const accessors, so a finished record can be copied and shared
 * as a plain value. Calling serialize on the outer record calls down through the job to the
 * failure, each level returning a fresh JSON object. States and failure codes go out as the
 * lower-case words of the two name overloads, never as their numbers. The constructors compare
 * nothing, so keeping a job's state and its failure consistent is up to whoever builds the record.
 */
#pragma once
// A stand-in for the calibration progress records while the calibration
// session layer is being built: the same fields, JSON value form and topic
// value name, nothing else. The progress topics are written against it and
// take the real records by swapping this include.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"

namespace movra::algorithms {

enum class CalibrationJobState : std::uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Cancelled = 4
};
enum class CalibrationJobFailureCode : std::uint8_t {
  CalibratorCreation = 0,
  Calibration = 1,
  Persistence = 2,
  Activation = 3,
};

[[nodiscard]] inline std::string_view name(CalibrationJobState state) noexcept {
  switch (state) {
    case CalibrationJobState::Pending:
      return "pending";
    case CalibrationJobState::Running:
      return "running";
    case CalibrationJobState::Completed:
      return "completed";
    case CalibrationJobState::Failed:
      return "failed";
    case CalibrationJobState::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the five enumerators, for example one cast from 9, which then
  // reads as "pending". With no default label above, a compiler can still warn when a new state is
  // left out.
  return "pending";
}

[[nodiscard]] inline std::string_view name(CalibrationJobFailureCode code) noexcept {
  switch (code) {
    case CalibrationJobFailureCode::CalibratorCreation:
      return "calibrator_creation";
    case CalibrationJobFailureCode::Calibration:
      return "calibration";
    case CalibrationJobFailureCode::Persistence:
      return "persistence";
    case CalibrationJobFailureCode::Activation:
      return "activation";
  }
  // A code outside the four enumerators, such as one cast from 4, falls through to here and reads
  // as "calibration", the same code a default-built failure carries.
  return "calibration";
}

struct CalibrationJobFailure {
  CalibrationJobFailureCode code = CalibrationJobFailureCode::Calibration;
  std::string message;

  [[nodiscard]] json::Value serialize() const {
    json::Value value = json::Value::object();
    value["code"] = std::string(name(code));
    value["message"] = message;
    return value;
  }
};

class CalibrationJobProgress {
 public:
  CalibrationJobProgress(TargetId target, std::string package_id, std::string package_version,
                         CalibrationJobState state, std::optional<CalibrationJobFailure> failure)
      : target_(std::move(target)),
        package_id_(std::move(package_id)),
        package_version_(std::move(package_version)),
        state_(state),
        failure_(std::move(failure)) {}

  [[nodiscard]] const TargetId& target() const noexcept { return target_; }
  [[nodiscard]] const std::string& package_id() const noexcept { return package_id_; }
  [[nodiscard]] const std::string& package_version() const noexcept { return package_version_; }
  [[nodiscard]] CalibrationJobState state() const noexcept { return state_; }
  [[nodiscard]] const std::optional<CalibrationJobFailure>& failure() const noexcept { return failure_; }

  [[nodiscard]] json::Value serialize() const {
    json::Value value = json::Value::object();
    value["target"] = target_.text();
    value["package_id"] = package_id_;
    value["package_version"] = package_version_;
    value["state"] = std::string(name(state_));
    // The member is written as null when there is no failure, so each job object has the same five
    // keys. Wrapping nullptr in json::Value gives both arms of the conditional one type.
    value["failure"] = failure_ ? failure_->serialize() : json::Value(nullptr);
    return value;
  }

 private:
  TargetId target_;
  std::string package_id_;
  std::string package_version_;
  CalibrationJobState state_;
  std::optional<CalibrationJobFailure> failure_;
};

class CalibrationProgress {
 public:
  CalibrationProgress(std::string session_id, std::string source, CalibrationJobProgress job)
      : session_id_(std::move(session_id)), source_(std::move(source)), job_(std::move(job)) {}

  // The same constant as the TopicValueName specialization for this type; the two must stay equal.
  static constexpr std::string_view type_name() noexcept { return topic_value_names::kCalibrationProgress; }

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  // Plain text here, whereas the job holds its target as a TargetId.
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const CalibrationJobProgress& job() const noexcept { return job_; }

  [[nodiscard]] json::Value serialize() const {
    json::Value value = json::Value::object();
    value["session_id"] = session_id_;
    value["source"] = source_;
    value["job"] = job_.serialize();
    return value;
  }

 private:
  std::string session_id_;
  std::string source_;
  CalibrationJobProgress job_;
};

}  // namespace movra::algorithms
