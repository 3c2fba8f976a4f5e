#pragma once
// The calling thread's last error, and the step that turns the outcome of an
// export's body into the status the export returns.
//
// Each thread has its own last error: a failing call replaces message and
// details together, a call returning 0 clears them, statuses 3 and 9 (and a
// status whose error the body recorded itself) leave them as they are. No
// lock is involved; another thread's error is never visible.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ffi-core/error_details.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi-core/status.hpp"

namespace movra::ffi {

struct LastError {
  std::string message;  // UTF-8, no terminator; empty when there is no error
  std::optional<ErrorDetails> details;

  // Replaces the message with a fixed text and drops the details.
  void set_message(std::string text);
};

// The calling thread's last error, created empty on first use and released
// when the thread ends.
[[nodiscard]] LastError& thread_last_error() noexcept;

// The message becomes the error's display text, its control characters
// written in the debug-quoting form (\0, \n, \u{1b}) so that a C caller
// sees all of it, and the details its structured details (or none); both
// are replaced together.
void set_last_error(const FfiError& error);
void clear_last_error() noexcept;

// Stores the error and returns its status, for bodies that finish with a
// status they computed themselves.
std::int32_t report_ffi_error(const FfiError& error);

// Always writes message length + 1 to `required_length`; copies the message
// and one NUL byte when `capacity` holds them (Ok), else copies nothing
// (BufferTooSmall). The caller has checked the pointers.
FfiStatus copy_last_error_message(char* buffer, std::size_t capacity, std::size_t& required_length) noexcept;

// A copy of the calling thread's details.
[[nodiscard]] std::optional<ErrorDetails> clone_last_error_details();

// What the guarded body of an export hands back to the call boundary.
class CallOutcome {
 public:
  // The body finished and chose the status itself: 0 for success, or a
  // status whose last error it left as wanted (3, 9, or one it recorded).
  struct Completed {
    std::int32_t status = 0;
  };
  // The body failed with an error for the boundary to record.
  struct Failed {
    FfiError error;
  };
  // An unexpected internal failure stopped the body; nothing of it is kept.
  struct Aborted {};

  CallOutcome(Completed c) : value_(c) {}
  CallOutcome(FfiStatus status) : value_(Completed{to_c(status)}) {}
  CallOutcome(FfiError error) : value_(Failed{std::move(error)}) {}
  template <class E>
    requires std::is_convertible_v<E, FfiError>
  CallOutcome(std::unexpected<E> error) : value_(Failed{FfiError(std::move(error).error())}) {}
  CallOutcome(Aborted a) : value_(a) {}

  static CallOutcome ok() { return Completed{0}; }
  static CallOutcome completed(std::int32_t status) { return Completed{status}; }
  static CallOutcome aborted() { return Aborted{}; }

  using Variant = std::variant<Completed, Failed, Aborted>;
  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] Variant& value() noexcept { return value_; }

 private:
  Variant value_;
};

// Completed 0 clears the last error and returns 0; Completed n returns n and
// leaves it; Failed stores the error and returns its status; Aborted stores
// "internal panic" without details and returns 4.
std::int32_t finish_ffi_call(CallOutcome outcome);

// The fixed text of an unexpected failure contained at the boundary.
inline constexpr const char* kInternalPanicMessage = "internal panic";

}  // namespace movra::ffi
