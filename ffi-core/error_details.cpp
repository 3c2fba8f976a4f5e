// Building the structured details of an error and their JSON forms.

#include "ffi-core/error_details.hpp"

#include "core/errors/overloaded.hpp"
#include "core/json/writer.hpp"

namespace movra::ffi {

namespace {

// Turns errors that carry structured data into a details value and writes that value as JSON.
// from_error chooses the detail type from the error's alternative and copies its fields; label and
// append_json then branch on the type held, and to_json wraps append_json. A new detail type needs
// a branch in all three functions: label and append_json have no catch-all and stop compiling
// without one, while from_error quietly falls through to no details.
std::optional<ErrorDetails> missing_details(const std::optional<MissingDetails>& missing) {
  if (!missing) return std::nullopt;
  return ErrorDetails(*missing);
}

}  // namespace

std::optional<ErrorDetails> ErrorDetails::from_error(const FfiError& error) {
  using E = FfiError;
  // An exact-type lambda wins over the generic one at the end, which catches the remaining error
  // kinds. The explicit return types are needed because std::visit requires the same result type
  // from every branch.
  return std::visit(
      Overloaded{
          [](const E::InvalidArgument& e) { return missing_details(e.missing); },
          [](const E::Unavailable& e) { return missing_details(e.missing); },
          [](const E::NotFound& e) -> std::optional<ErrorDetails> {
            return SelectionErrorDetails{e.message, e.selector_kind, e.selector_value, e.candidates};
          },
          [](const E::Ambiguous& e) -> std::optional<ErrorDetails> {
            // Same detail type as NotFound, so the JSON tells the two apart only by the message
            // text and candidates.
            return SelectionErrorDetails{e.message, e.selector_kind, e.selector_value, e.candidates};
          },
          [](const E::GloveControl& e) -> std::optional<ErrorDetails> {
            return GloveControlErrorDetails{e.error_number, e.command, e.device_code};
          },
          [](const E::Workflow& e) -> std::optional<ErrorDetails> {
            return WorkflowErrorDetails{e.workflow, e.code, e.missing_requirements};
          },
          [](const E::AlgorithmPackage& e) -> std::optional<ErrorDetails> {
            return AlgorithmPackageErrorDetails{e.code, e.source_file, e.details};
          },
          [](const auto&) -> std::optional<ErrorDetails> { return std::nullopt; },
      },
      error.value());
}

// The views point at string literals, so they stay valid after this object is gone.
std::string_view ErrorDetails::label() const noexcept {
  return std::visit(
      Overloaded{
          [](const SelectionErrorDetails&) { return std::string_view("selection error details"); },
          [](const GloveControlErrorDetails&) { return std::string_view("glove control error details"); },
          [](const WorkflowErrorDetails&) { return std::string_view("workflow error details"); },
          [](const AlgorithmPackageErrorDetails&) {
            return std::string_view("algorithm package error details");
          },
      },
      value_);
}

namespace {

// Call it right after key(): an absent value becomes null instead of dropping the key, so the
// object keeps the same keys. A present but empty string is written as "", not null.
void optional_string(json::TextWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

// The JSON is built in a local writer and added to the end of out in one step; text already in out
// is kept.
void ErrorDetails::append_json(std::string& out) const {
  json::TextWriter w;
  std::visit(Overloaded{
                 [&](const SelectionErrorDetails& d) {
                   // This object has no "type" key, unlike the other three, so a reader recognises
                   // it by that absence.
                   w.begin_object();
                   w.key("message").string(d.message);
                   w.key("selector_kind").string(d.selector_kind);
                   w.key("selector_value");
                   optional_string(w, d.selector_value);
                   w.key("candidates").begin_array();
                   // With no candidates the loop writes nothing and the key still holds an empty
                   // array.
                   for (const auto& candidate : d.candidates) {
                     w.string(candidate);
                   }
                   w.end_array().end_object();
                 },
                 [&](const GloveControlErrorDetails& d) {
                   w.begin_object();
                   w.key("type").string("glove_control");
                   w.key("kind").number(static_cast<std::int64_t>(d.kind));
                   w.key("command");
                   optional_string(w, d.command);
                   w.key("device_code");
                   optional_string(w, d.device_code);
                   w.end_object();
                 },
                 [&](const WorkflowErrorDetails& d) {
                   w.begin_object();
                   w.key("type").string("workflow");
                   w.key("workflow").string(d.workflow);
                   w.key("code").string(d.code);
                   w.key("missing_requirements").begin_array();
                   // One object per unmet stage, in stored order, such as
                   // {"stage_id":"a","required_sample_count":5,"available_sample_count":3}.
                   for (const auto& m : d.missing_requirements) {
                     w.begin_object();
                     w.key("stage_id").string(m.stage_id);
                     w.key("required_sample_count").number(m.required_sample_count);
                     w.key("available_sample_count").number(m.available_sample_count);
                     w.end_object();
                   }
                   w.end_array().end_object();
                 },
                 [&](const AlgorithmPackageErrorDetails& d) {
                   w.begin_object();
                   w.key("type").string("algorithm_package");
                   w.key("code").string(d.code);
                   w.key("source_file");
                   optional_string(w, d.source_file);
                   w.key("message");
                   optional_string(w, d.message);
                   w.end_object();
                 },
             },
             value_);
  out += w.text();
}

// Starts from an empty string, so the result is exactly one JSON object.
std::string ErrorDetails::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

}  // namespace movra::ffi
