// Messages, diagnostic forms and causes of the runtime operation errors.

#include "core/errors/runtime_operation_error.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

namespace {

// A Buffer built without its topic error is a programming error; it still
// prints rather than crash the error path that reports it.
std::string handle_message(const TopicErrorHandle& error) { return error ? error->message() : std::string(); }
// Prints None where handle_message gives an empty string, so a Buffer without its topic error is
// recognisable in the diagnostic, while its message simply ends after the colon.
std::string handle_diagnostic(const TopicErrorHandle& error) {
  return error ? error->diagnostic() : std::string("None");
}

}  // namespace

// The alternative held in value_ selects the text, and a new one does not compile until it has a
// lambda both here and in diagnostic(). Wrapped errors add their own message() after a prefix, so
// a nested failure reads from the outermost context inwards.
std::string RuntimeOperationError::message() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedOperation&) { return std::string("unsupported runtime operation"); },
          [](const LifecycleNotStarted&) {
            return std::string("runtime operation rejected because system is not started");
          },
          [](const RejectedByEstop& e) {
            std::string out = "motion command rejected by e-stop";
            // Tests whether a reason is present, not whether it has any text: "door open" gives
            // "motion command rejected by e-stop: door open", no reason leaves the sentence
            // without a colon, and an empty string still adds ": ".
            if (e.reason) {
              out += ": " + *e.reason;
            }
            return out;
          },
          [](const Rejected& e) { return "runtime operation rejected: " + e.message; },
          [](const MissingRuntimeTaskSource&) {
            return std::string("runtime task operation requires a source");
          },
          [](const TaskPanicked& e) { return "runtime task " + e.task + " panicked: " + e.message; },
          [](const CallbackPanicked& e) {
            return e.callback_type + " callback for " + e.endpoint + " panicked: " + e.message;
          },
          [](const Serialize& e) { return "failed to serialize runtime operation: " + e.error.message(); },
          [](const Buffer& e) { return "failed to store runtime operation: " + handle_message(e.error); },
          [](const Device& e) {
            return "runtime operation failed for " + bounded_escaped(e.source) + ": " + e.error.message();
          },
      },
      value_);
}

// Alternative names and field labels are spelled out by hand, so renaming a struct or member does
// not change this output; the two have to be kept in step.
std::string RuntimeOperationError::diagnostic() const {
  using diag::record;
  using diag::text;
  using diag::tuple;
  return std::visit(
      Overloaded{
          [](const UnsupportedOperation&) { return std::string("UnsupportedOperation"); },
          [](const LifecycleNotStarted&) { return std::string("LifecycleNotStarted"); },
          [](const RejectedByEstop& e) {
            // The optional is passed on whole rather than unwrapped, so a missing reason needs no
            // branch here, unlike in message().
            return record("RejectedByEstop", {{"reason", diag::optional_text(e.reason)}});
          },
          [](const Rejected& e) { return tuple("Rejected", text(e.message)); },
          [](const MissingRuntimeTaskSource&) { return std::string("MissingRuntimeTaskSource"); },
          [](const TaskPanicked& e) {
            return record("TaskPanicked", {{"task", text(e.task)}, {"message", text(e.message)}});
          },
          [](const CallbackPanicked& e) {
            return record("CallbackPanicked", {{"callback_type", text(e.callback_type)},
                                               {"endpoint", text(e.endpoint)},
                                               {"message", text(e.message)}});
          },
          [](const Serialize& e) { return tuple("Serialize", e.error.diagnostic()); },
          [](const Buffer& e) { return tuple("Buffer", handle_diagnostic(e.error)); },
          [](const Device& e) {
            return record("Device", {{"source", text(e.source)}, {"error", e.error.diagnostic()}});
          },
      },
      value_);
}

const ErrorBase* RuntimeOperationError::cause() const {
  if (const auto* e = std::get_if<Serialize>(&value_)) {
    return &e->error;
  }
  if (const auto* e = std::get_if<Buffer>(&value_)) {
    // Buffer holds a handle instead of the error itself, so this pointer comes from the handle and
    // not from inside value_ as in the other branches. An empty handle gives null, the same answer
    // as for an alternative without a cause.
    return e->error.get();
  }
  if (const auto* e = std::get_if<Device>(&value_)) {
    return &e->error;
  }
  return nullptr;
}

}  // namespace movra
