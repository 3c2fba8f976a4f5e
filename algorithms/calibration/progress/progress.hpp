#pragma once
// What one calibration job looks like at one moment, as calibration sessions
// publish it on the calibration progress topic of the job's route. Two JSON
// forms leave the system: the value form (keys in byte order, package
// fields present) inside the algorithms module, and the host interface's
// text form (fixed member order, no package fields). Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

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

// "pending", "running", ...; "calibrator_creation", "calibration", ...
[[nodiscard]] std::string_view name(CalibrationJobState state) noexcept;
[[nodiscard]] std::string_view name(CalibrationJobFailureCode code) noexcept;

// The text a job failure carries when its own message is blank.
inline constexpr std::string_view kBlankJobFailureMessage = "calibration job failed";

struct CalibrationJobFailure {
  CalibrationJobFailureCode code = CalibrationJobFailureCode::Calibration;
  std::string message;

  // The failure with `message` kept exactly, or "calibration job failed"
  // when it is empty after trimming Unicode white space.
  [[nodiscard]] static CalibrationJobFailure make(CalibrationJobFailureCode code, std::string message);
  [[nodiscard]] json::Value to_value() const;  // {"code", "message"}
  bool operator==(const CalibrationJobFailure&) const = default;
};

struct CalibrationJobProgress {
  TargetId target;
  std::string package_id;
  std::string package_version;
  CalibrationJobState state = CalibrationJobState::Pending;
  std::optional<CalibrationJobFailure> failure;  // present exactly when failed

  [[nodiscard]] static CalibrationJobProgress pending(TargetId target, std::string package_id,
                                                      std::string package_version);

  // Stores both and reports whether the state changed, or the failure
  // appeared, went or differs in code or message. A pair that breaks the
  // invariant stops with "Calibration session commits must preserve job
  // failure invariants" and changes nothing.
  bool commit(CalibrationJobState new_state, std::optional<CalibrationJobFailure> new_failure);

  // {"failure", "package_id", "package_version", "state", "target"}.
  [[nodiscard]] json::Value to_value() const;
  // {"target":…,"state":…,"failure":…}: no package fields.
  void write_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;

  bool operator==(const CalibrationJobProgress&) const = default;
};

// One published sample: always exactly one job.
struct CalibrationProgress {
  std::string session_id;
  std::string source;
  CalibrationJobProgress job;

  // {"job", "session_id", "source"}.
  [[nodiscard]] json::Value to_value() const;
  // {"session_id":…,"source":…,"job":…}.
  void write_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;

  bool operator==(const CalibrationProgress&) const = default;
};

// Where a session publishes: the calibration progress topics of the SDK
// instance, one per route (the sample's source and its job's target).
// Called with the session's publication lock held, from any thread.
class CalibrationProgressSink {
 public:
  virtual ~CalibrationProgressSink() = default;
  virtual void publish(CalibrationProgress progress) = 0;
};

}  // namespace movra::algorithms
