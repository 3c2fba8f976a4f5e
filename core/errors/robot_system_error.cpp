// Messages, diagnostic forms and causes of the robot system's lifecycle
// errors.

#include "core/errors/robot_system_error.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

// Turns the lifecycle error held in value_ into a sentence for message(), a structured form for
// diagnostic() and a pointer to the wrapped error for cause(). Both text methods visit the variant
// with one lambda per alternative, so adding an alternative breaks the build until each visit
// handles it. The literals are wrapped in std::string because std::visit needs the same result
// type from every lambda. Alternatives that wrap another error append its message and also expose
// it through cause(), which has no such compile-time check.
std::string RobotSystemError::message() const {
  return std::visit(
      Overloaded{
          [](const AlreadyConnected&) { return std::string("robot system is already connected"); },
          [](const AlreadyStarted&) { return std::string("robot system is already started"); },
          [](const NotConnected&) { return std::string("robot system is not connected"); },
          [](const NotStarted&) { return std::string("robot system is not started"); },
          [](const NoDevices&) { return std::string("robot system has no enabled devices"); },
          [](const UnknownSource& e) {
            return "robot system has no enabled source: " + bounded_escaped(e.source);
          },
          [](const NoScheduledRuntimeTasks&) {
            return std::string("robot system has no scheduled runtime tasks");
          },
          [](const RuntimeSchedule& e) { return "runtime start failed: " + e.error.message(); },
          [](const Runtime& e) { return "runtime update failed: " + e.error.message(); },
          [](const BeforeExecute& e) { return "before-execute preparation failed: " + e.message; },
          [](const BeforeExecutePanicked&) { return std::string("before-execute hook panicked"); },
          [](const Device& e) {
            // Only the source passes through bounded_escaped; the operation is printed as given.
            // With operation "connect" the text is "connect failed for ", the source, ": " and the
            // device error's own message.
            return e.operation + " failed for " + bounded_escaped(e.source) + ": " + e.error.message();
          },
      },
      value_);
}

std::string RobotSystemError::diagnostic() const {
  using diag::record;
  using diag::text;
  using diag::tuple;
  return std::visit(
      Overloaded{
          [](const AlreadyConnected&) { return std::string("AlreadyConnected"); },
          [](const AlreadyStarted&) { return std::string("AlreadyStarted"); },
          [](const NotConnected&) { return std::string("NotConnected"); },
          [](const NotStarted&) { return std::string("NotStarted"); },
          [](const NoDevices&) { return std::string("NoDevices"); },
          [](const UnknownSource& e) { return tuple("UnknownSource", text(e.source)); },
          [](const NoScheduledRuntimeTasks&) { return std::string("NoScheduledRuntimeTasks"); },
          [](const RuntimeSchedule& e) { return tuple("RuntimeSchedule", e.error.diagnostic()); },
          [](const Runtime& e) { return tuple("Runtime", e.error.diagnostic()); },
          [](const BeforeExecute& e) { return tuple("BeforeExecute", text(e.message)); },
          [](const BeforeExecutePanicked&) { return std::string("BeforeExecutePanicked"); },
          [](const Device& e) {
            // The nested diagnostic goes in without text(), which would quote a form that is
            // already complete.
            return record("Device", {{"source", text(e.source)},
                                     {"operation", text(e.operation)},
                                     {"error", e.error.diagnostic()}});
          },
      },
      value_);
}

// The pointer refers into value_, so it must not be kept longer than this error lives. A new
// alternative that wraps an error needs its own branch here; without one the code still compiles
// and reports no cause.
const ErrorBase* RobotSystemError::cause() const {
  if (const auto* e = std::get_if<RuntimeSchedule>(&value_)) {
    return &e->error;
  }
  if (const auto* e = std::get_if<Runtime>(&value_)) {
    return &e->error;
  }
  if (const auto* e = std::get_if<Device>(&value_)) {
    return &e->error;
  }
  return nullptr;
}

}  // namespace movra
