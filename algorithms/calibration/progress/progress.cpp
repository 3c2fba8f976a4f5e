/*
 * Keeps the state of one calibration job consistent and turns it into two JSON forms. A job starts
 * as pending and changes through commit, which refuses a state and failure that don't belong
 * together and tells the caller whether anything changed. The value form is built as a tree, one
 * to_value calling the next, and includes the package fields. The text form goes through one
 * shared job writer, so a job reads the same alone or inside a progress sample.
 */
#include "algorithms/calibration/progress/progress.hpp"

#include <utility>

#include "core/json/writer.hpp"
#include "core/text/whitespace.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {
namespace {

constexpr std::string_view kFailureInvariant =
    "Calibration session commits must preserve job failure invariants";

// Writes exactly one value in either case, because the caller has already written the "failure"
// key and a key without a value would break the text.
void write_failure(json::TextWriter& writer, const std::optional<CalibrationJobFailure>& failure) {
  if (!failure) {
    writer.null();
    return;
  }
  writer.begin_object()
      .key("code")
      .string(name(failure->code))
      .key("message")
      .string(failure->message)
      .end_object();
}

// Writes into the caller's writer, so the object can stand alone or follow a "job" key. The order
// of the calls is the member order readers get.
void write_job(json::TextWriter& writer, const CalibrationJobProgress& job) {
  writer.begin_object().key("target").string(job.target.text()).key("state").string(name(job.state));
  writer.key("failure");
  write_failure(writer, job.failure);
  writer.end_object();
}

}  // namespace

// There is no default case, so compilers can warn when a new state is left out; "unknown" covers a
// number outside the enumerators.
std::string_view name(CalibrationJobState state) noexcept {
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
  return "unknown";
}

std::string_view name(CalibrationJobFailureCode code) noexcept {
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
  return "unknown";
}

// Trimming serves the test only: " x " is stored with its spaces, while "" and "  " become the
// fixed text.
CalibrationJobFailure CalibrationJobFailure::make(CalibrationJobFailureCode code, std::string message) {
  if (trim_unicode_whitespace(message).empty()) message = std::string(kBlankJobFailureMessage);
  return {code, std::move(message)};
}

json::Value CalibrationJobFailure::to_value() const {
  json::Value value = json::Value::object();
  value["code"] = std::string(name(code));
  value["message"] = message;
  return value;
}

// The values are matched to the fields by position, so reordering the struct's members means
// changing this list too.
CalibrationJobProgress CalibrationJobProgress::pending(TargetId target, std::string package_id,
                                                       std::string package_version) {
  return {std::move(target), std::move(package_id), std::move(package_version), CalibrationJobState::Pending,
          std::nullopt};
}

bool CalibrationJobProgress::commit(CalibrationJobState new_state,
                                    std::optional<CalibrationJobFailure> new_failure) {
  // The two sides differ in both bad cases: Failed without a failure, and another state with one.
  // Throwing before the assignments leaves the job as it was. The order of states is not checked,
  // so Completed back to Running is accepted.
  if ((new_state == CalibrationJobState::Failed) != new_failure.has_value()) {
    throw InvariantFailure(std::string(kFailureInvariant));
  }
  // Must be worked out before the assignments overwrite the old values. Running to Running gives
  // false; Failed with message "a" to Failed with "b" gives true.
  const bool changed = state != new_state || failure != new_failure;
  state = new_state;
  failure = std::move(new_failure);
  return changed;
}

json::Value CalibrationJobProgress::to_value() const {
  json::Value value = json::Value::object();
  value["target"] = target.text();
  value["package_id"] = package_id;
  value["package_version"] = package_version;
  value["state"] = std::string(name(state));
  // The key is present even without a failure, holding null, as in the text form.
  value["failure"] = failure ? failure->to_value() : json::Value(nullptr);
  return value;
}

// Appends to `out` and keeps what is already there.
void CalibrationJobProgress::write_json(std::string& out) const {
  json::TextWriter writer;
  write_job(writer, *this);
  out += writer.text();
}

std::string CalibrationJobProgress::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

// The nested job is the full value form with its package fields, which the text form below leaves
// out.
json::Value CalibrationProgress::to_value() const {
  json::Value value = json::Value::object();
  value["session_id"] = session_id;
  value["source"] = source;
  value["job"] = job.to_value();
  return value;
}

void CalibrationProgress::write_json(std::string& out) const {
  json::TextWriter writer;
  // The chain ends on an open "job" key, so write_job must come next to supply its value before
  // the object is closed.
  writer.begin_object().key("session_id").string(session_id).key("source").string(source).key("job");
  write_job(writer, job);
  writer.end_object();
  out += writer.text();
}

std::string CalibrationProgress::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

}  // namespace movra::algorithms
