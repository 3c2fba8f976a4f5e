/*
 * Turns the capture progress records and their enumerations into JSON, and reads action names
 * back. The create() functions check the rules between fields before a record exists, so the
 * writers can emit every field without checking again. Each record has two outputs that must carry
 * the same members: write_json appends text in a fixed field order, and serialize builds a generic
 * value. A session's record nests its stage's output in both forms.
 */
#include "algorithms/capture/progress/progress.hpp"

#include "core/json/writer.hpp"

namespace movra::algorithms {
namespace {

// The position of each name must equal the value of its CaptureActionKind enumerator, because the
// array serves both directions. Writing Skip, which is 2, picks "skip", and reading "skip" finds
// index 2 and casts it back. Reordering either side alone would silently swap actions.
constexpr std::string_view kActionNames[] = {"confirm", "retry", "skip", "cancel"};

// Appends one string member, with key and value both escaped. Pass first = true for the member
// right after an opening brace; otherwise a comma is put in front.
void write_text(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
  json::append_string(out, text);
}

// Starts a member whose value is not a plain string. It always writes a comma, so it cannot open
// an object, and the caller must append a complete JSON value next.
void write_key(std::string& out, std::string_view key) {
  out += ',';
  json::append_string(out, key);
  out += ':';
}

}  // namespace

std::string_view name(CaptureSessionState state) noexcept {
  switch (state) {
    case CaptureSessionState::Running:
      return "running";
    case CaptureSessionState::Completed:
      return "completed";
    case CaptureSessionState::Failed:
      return "failed";
    case CaptureSessionState::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumeration, such as one made by a cast; the return keeps
  // the function defined for it. With no default label, compilers can still warn when a new
  // enumerator lacks a case. The overloads below follow the same pattern.
  return "running";
}

std::string_view name(CaptureStageState state) noexcept {
  switch (state) {
    case CaptureStageState::Pending:
      return "pending";
    case CaptureStageState::AwaitingConfirmation:
      return "awaiting_confirmation";
    case CaptureStageState::Collecting:
      return "collecting";
    case CaptureStageState::Completed:
      return "completed";
    case CaptureStageState::Skipped:
      return "skipped";
  }
  return "pending";
}

std::string_view name(CaptureStageOrigin origin) noexcept {
  switch (origin) {
    case CaptureStageOrigin::NewCapture:
      return "new_capture";
    case CaptureStageOrigin::Reused:
      return "reused";
  }
  return "new_capture";
}

std::string_view name(CaptureFailureCode code) noexcept {
  switch (code) {
    case CaptureFailureCode::Persistence:
      return "persistence";
  }
  return "persistence";
}

// The listed cases also guard the array index: a value such as 4 falls through to the last return
// instead of reading past the four names.
std::string_view name(CaptureActionKind kind) noexcept {
  switch (kind) {
    case CaptureActionKind::Confirm:
    case CaptureActionKind::Retry:
    case CaptureActionKind::Skip:
    case CaptureActionKind::Cancel:
      return kActionNames[static_cast<std::size_t>(kind)];
  }
  return "confirm";
}

// Defined by exclusion, so a state added to the enumeration counts as terminal unless this is
// changed.
bool is_terminal(CaptureSessionState state) noexcept { return state != CaptureSessionState::Running; }

bool is_finished(CaptureStageState state) noexcept {
  return state == CaptureStageState::Completed || state == CaptureStageState::Skipped;
}

// A pending stage is neither open nor finished, so this is not the negation of is_finished.
bool is_open(CaptureStageState state) noexcept {
  return state == CaptureStageState::AwaitingConfirmation || state == CaptureStageState::Collecting;
}

json::Read<CaptureActionKind> read_capture_action_kind(const json::Node& node) {
  auto index = json::read_variant(node, kActionNames, "enum CaptureActionKind");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<CaptureActionKind>(*index);
}

// Wraps the bare name in a JSON string so that it passes through the same reader and yields the
// same errors as parsed input. The value is a named local, so it outlives the node made from it.
json::Read<CaptureActionKind> capture_action_kind_from_name(std::string_view name) {
  // Not brace-initialised: a braced string would make a one-element array.
  const json::Value value = std::string(name);
  return read_capture_action_kind(json::Node(value));
}

json::Read<CaptureActionKind> deserialize_capture_action_kind(std::string_view text) {
  return json::read_text(text, [](const json::Node& node) { return read_capture_action_kind(node); });
}

json::Value CaptureFailure::serialize() const {
  json::Value value = json::Value::object();
  value["code"] = std::string(name(code));
  value["message"] = message;
  return value;
}

std::expected<CaptureStageProgress, std::string> CaptureStageProgress::create(
    std::string stage_id, std::string prompt, bool optional, CaptureStageState state,
    CaptureStageOrigin origin, std::uint64_t collected_sample_count, std::uint64_t required_sample_count,
    std::optional<std::string> request_id) {
  // Checked before anything is moved or built. A reused stage that is still Collecting is refused,
  // while a Completed one passes with either origin. The two counts are not compared, so collected
  // may exceed required.
  if (origin == CaptureStageOrigin::Reused && state != CaptureStageState::Completed) {
    return std::unexpected(std::string("reused Capture stage origin requires completed state"));
  }
  CaptureStageProgress stage;
  stage.stage_id_ = std::move(stage_id);
  stage.prompt_ = std::move(prompt);
  stage.optional_ = optional;
  stage.state_ = state;
  stage.origin_ = origin;
  stage.collected_ = collected_sample_count;
  stage.required_ = required_sample_count;
  stage.request_id_ = std::move(request_id);
  return stage;
}

void CaptureStageProgress::write_json(std::string& out) const {
  out += '{';
  write_text(out, "stage_id", stage_id_, true);
  write_text(out, "prompt", prompt_);
  write_key(out, "optional");
  out += optional_ ? "true" : "false";
  write_text(out, "state", name(state_));
  write_text(out, "origin", name(origin_));
  // Integer text straight from the 64-bit value: a double would round above 2^53.
  write_key(out, "collected_sample_count");
  out += std::to_string(collected_);
  write_key(out, "required_sample_count");
  out += std::to_string(required_);
  // The member is written even without an ID, so readers always find the key. The null goes out
  // raw, since write_text would quote it into the string "null".
  if (request_id_) {
    write_text(out, "request_id", *request_id_);
  } else {
    write_key(out, "request_id");
    out += "null";
  }
  out += '}';
}

json::Value CaptureStageProgress::serialize() const {
  json::Value value = json::Value::object();
  value["stage_id"] = stage_id_;
  value["prompt"] = prompt_;
  value["optional"] = optional_;
  value["state"] = std::string(name(state_));
  value["origin"] = std::string(name(origin_));
  value["collected_sample_count"] = collected_;
  value["required_sample_count"] = required_;
  // Both branches are spelled as json::Value because a string and nullptr have no common type for
  // the conditional.
  value["request_id"] = request_id_ ? json::Value(*request_id_) : json::Value(nullptr);
  return value;
}

std::expected<CaptureProgress, std::string> CaptureProgress::create(
    std::string session_id, CaptureSessionState session_state, std::optional<CaptureFailure> failure,
    std::string source, std::string side, std::string operator_id, CaptureStageProgress stage) {
  // Comparing the two booleans with != refuses both mismatches: Failed without a failure, and any
  // other state with one.
  if (failure.has_value() != (session_state == CaptureSessionState::Failed)) {
    return std::unexpected(
        std::string("CaptureProgress failure must be present if and only if session_state is failed"));
  }
  return CaptureProgress(std::move(session_id), session_state, std::move(failure), std::move(source),
                         std::move(side), std::move(operator_id), std::move(stage));
}

// Appends to the caller's string without clearing it. The call order here is the field order of
// the text, and session_id has to stay first because it alone is written without a comma.
void CaptureProgress::write_json(std::string& out) const {
  out += '{';
  write_text(out, "session_id", session_id_, true);
  write_text(out, "session_state", name(session_state_));
  write_key(out, "failure");
  if (failure_) {
    out += '{';
    // The nested object starts its own member list, so its first member again omits the comma.
    write_text(out, "code", name(failure_->code), true);
    write_text(out, "message", failure_->message);
    out += '}';
  } else {
    out += "null";
  }
  write_text(out, "source", source_);
  write_text(out, "side", side_);
  write_text(out, "operator", operator_);
  write_key(out, "stage");
  stage_.write_json(out);
  out += '}';
}

std::string CaptureProgress::to_json() const {
  std::string out;
  // Saves the first few reallocations; longer text still grows the string as usual.
  out.reserve(256);
  write_json(out);
  return out;
}

json::Value CaptureProgress::serialize() const {
  json::Value value = json::Value::object();
  value["session_id"] = session_id_;
  value["session_state"] = std::string(name(session_state_));
  value["failure"] = failure_ ? failure_->serialize() : json::Value(nullptr);
  value["source"] = source_;
  value["side"] = side_;
  value["operator"] = operator_;
  value["stage"] = stage_.serialize();
  return value;
}

}  // namespace movra::algorithms
