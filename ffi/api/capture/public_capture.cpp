// The public capture documents.
#include "ffi/api/capture/public_capture.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "core/json/writer.hpp"

namespace movra::ffi {

// Produces the JSON that the capture functions hand out, in two ways. Readiness and results are
// written straight into a string, which fixes their key order. A snapshot is built as a
// json::Value instead, so that private keys can be erased and its plan replaced. The plan
// therefore exists in both forms, and a field added to one belongs in the other. The view types
// hold references, so the plan, report or capture set must outlive them.
void PublicCapturePlan::write_json(std::string& out) const {
  out += "{\"package_ids\":[";
  for (std::size_t k = 0; k < package_ids.size(); ++k) {
    if (k > 0) out += ',';
    json::append_string(out, package_ids[k]);
  }
  out += "],\"stages\":[";
  for (std::size_t k = 0; k < stages.size(); ++k) {
    if (k > 0) out += ',';
    algorithms::write_json(out, stages[k]);
  }
  out += "]}";
}

json::Value PublicCapturePlan::to_value() const {
  json::Value value = json::Value::object();
  json::Value ids = json::Value::array();
  for (const std::string& id : package_ids) ids.push_back(id);
  json::Value stage_values = json::Value::array();
  for (const algorithms::CaptureStagePlan& stage : stages)
    stage_values.push_back(algorithms::to_value(stage));
  value["package_ids"] = std::move(ids);
  value["stages"] = std::move(stage_values);
  return value;
}

// Can be noexcept because it copies only the state and binds references to the lists; a temporary
// report must not be kept behind the result.
PublicCaptureStatus PublicCaptureStatus::from_readiness(const algorithms::CaptureStatus& report) noexcept {
  return PublicCaptureStatus{report.state, PublicCapturePlan::of(report.plan), report.stages};
}

std::string PublicCaptureStatus::to_json() const {
  std::string out = "{\"state\":";
  json::append_string(out, algorithms::name(state));
  out += ",\"plan\":";
  plan.write_json(out);
  out += ",\"stages\":[";
  for (std::size_t k = 0; k < stages.size(); ++k) {
    if (k > 0) out += ',';
    algorithms::write_json(out, stages[k]);
  }
  out += "]}";
  return out;
}

std::string PublicCaptureResult::to_json() const {
  std::string out = "{\"operator_id\":";
  json::append_string(out, capture_set.operator_id);
  out += ",\"side\":";
  json::append_string(out, capture_set.side);
  out += ",\"created_at\":";
  // JSON has no notation for NaN or infinity, so null keeps the document parseable.
  if (std::isfinite(capture_set.created_at)) {
    json::append_double(out, capture_set.created_at);
  } else {
    out += "null";
  }
  out += ",\"stage_samples\":[";
  for (std::size_t k = 0; k < capture_set.stage_samples.size(); ++k) {
    const algorithms::CaptureStageSample& sample = capture_set.stage_samples[k];
    if (k > 0) out += ',';
    out += "{\"stage_id\":";
    json::append_string(out, sample.stage_id);
    out += ",\"frame_count\":";
    // Only the number of frames goes out: a sample with 3 frames gives "frame_count":3.
    out += std::to_string(sample.frames.size());
    out += '}';
  }
  out += "]}";
  return out;
}

std::expected<json::Value, FfiError> public_capture_snapshot(
    const algorithms::CaptureSessionSnapshot& snapshot) {
  json::Value value;
  // Serialization may throw, and the exception becomes an Internal error here.
  try {
    value = snapshot.to_value();
  } catch (const std::exception& error) {
    return std::unexpected(
        FfiError::internal(std::string("capture snapshot serialization failed: ") + error.what()));
  }
  // Erasing keys and setting "plan" below need an object, so any other value is refused first.
  if (!value.is_object()) return std::unexpected(FfiError::internal(std::string(kCaptureSnapshotNotObject)));
  for (const char* hidden : {"session_id", "source", "operator", "current_capture_progress"})
    value.erase(hidden);
  json::Value plan;
  // Has its own try block so that the message tells a plan failure from a snapshot failure.
  try {
    plan = PublicCapturePlan::of(snapshot.plan).to_value();
  } catch (const std::exception& error) {
    return std::unexpected(
        FfiError::internal(std::string("capture plan serialization failed: ") + error.what()));
  }
  // Assignment overwrites a "plan" the snapshot has written itself, so only the public form goes
  // out.
  value["plan"] = std::move(plan);
  return value;
}

}  // namespace movra::ffi
