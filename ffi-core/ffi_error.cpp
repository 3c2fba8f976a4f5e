// Statuses and display texts of the C interface's error value.

#include "ffi-core/ffi_error.hpp"

#include "core/errors/overloaded.hpp"

namespace movra::ffi {

// Derives what is reported about an FfiError: its status number, its display text and the name of
// its kind. status and message both visit the stored variant, while to_text works on the enum that
// kind() casts from the variant's index. A new kind therefore needs an enumerator and an
// alternative at the same position, a lambda in status and a label in to_text.
std::int32_t FfiError::status() const noexcept {
  return std::visit(Overloaded{
                        [](const InvalidArgument&) { return to_c(FfiStatus::InvalidArgument); },
                        [](const InvalidHandle&) { return to_c(FfiStatus::InvalidHandle); },
                        [](const InvalidState&) { return to_c(FfiStatus::InvalidState); },
                        [](const Closed&) { return to_c(FfiStatus::Closed); },
                        [](const Stale&) { return to_c(FfiStatus::Stale); },
                        [](const NotFound&) { return to_c(FfiStatus::NotFound); },
                        [](const Ambiguous&) { return to_c(FfiStatus::Ambiguous); },
                        [](const Unavailable&) { return to_c(FfiStatus::Unavailable); },
                        [](const Rejected&) { return to_c(FfiStatus::Rejected); },
                        [](const GloveControl& e) { return e.status; },
                        [](const Workflow& e) { return e.status; },
                        [](const AlgorithmPackage& e) { return e.status; },
                        [](const Internal&) { return to_c(FfiStatus::Internal); },
                        [](const Faulted&) { return to_c(FfiStatus::InternalFault); },
                    },
                    value_);
}

std::string FfiError::message() const {
  // Answered first because InvalidHandle has no message member to read.
  if (std::holds_alternative<InvalidHandle>(value_)) {
    return "invalid SDK handle";
  }
  // The InvalidHandle lambda never runs after the check above, but std::visit must compile for
  // every alternative and the generic lambda would not compile for a type without a message. Every
  // other alternative returns a copy of its text, so the error stays unchanged.
  return std::visit(Overloaded{
                        [](const InvalidHandle&) { return std::string(); },
                        [](const auto& e) { return e.message; },
                    },
                    value_);
}

const char* to_text(FfiErrorKind kind) noexcept {
  switch (kind) {
    case FfiErrorKind::InvalidArgument:
      return "InvalidArgument";
    case FfiErrorKind::InvalidHandle:
      return "InvalidHandle";
    case FfiErrorKind::InvalidState:
      return "InvalidState";
    case FfiErrorKind::Closed:
      return "Closed";
    case FfiErrorKind::Stale:
      return "Stale";
    case FfiErrorKind::NotFound:
      return "NotFound";
    case FfiErrorKind::Ambiguous:
      return "Ambiguous";
    case FfiErrorKind::Unavailable:
      return "Unavailable";
    case FfiErrorKind::Rejected:
      return "Rejected";
    case FfiErrorKind::GloveControl:
      return "GloveControl";
    case FfiErrorKind::Workflow:
      return "Workflow";
    case FfiErrorKind::AlgorithmPackage:
      return "AlgorithmPackage";
    case FfiErrorKind::Internal:
      return "Internal";
    case FfiErrorKind::Faulted:
      return "Faulted";
  }
  // Covers a number outside the enumerators, which a cast can produce, so the caller always gets a
  // printable string and never null.
  return "unknown";
}

}  // namespace movra::ffi
