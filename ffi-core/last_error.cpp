// The per-thread last error and the finishing step of every guarded export.

#include "ffi-core/last_error.hpp"

#include <cstring>

#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::ffi {

void LastError::set_message(std::string text) {
  message = std::move(text);
  details.reset();
}

LastError& thread_last_error() noexcept {
  thread_local LastError last_error;
  return last_error;
}

void set_last_error(const FfiError& error) {
  // Both parts are built before either is stored, so a failure while building
  // them cannot leave a new message beside old details.
  // Messages quote outside text (keys, values, device texts). A caller reads
  // the message as a C string, so a NUL in it would cut it short, and a line
  // feed or an escape would reach whatever prints it: the last line of
  // defence writes them in the debug-quoting form.
  std::string message = error.message();
  if (needs_debug_escape(message)) {
    message = debug_escaped(message);
  }
  std::optional<ErrorDetails> details = ErrorDetails::from_error(error);
  LastError& last = thread_last_error();
  last.message = std::move(message);
  last.details = std::move(details);
}

void clear_last_error() noexcept {
  LastError& last = thread_last_error();
  last.message.clear();
  last.details.reset();
}

std::int32_t report_ffi_error(const FfiError& error) {
  set_last_error(error);
  return error.status();
}

FfiStatus copy_last_error_message(char* buffer, std::size_t capacity, std::size_t& required_length) noexcept {
  const std::string& message = thread_last_error().message;
  const std::size_t n = message.size();
  required_length = n + 1;
  if (capacity < n + 1) {
    return FfiStatus::BufferTooSmall;
  }
  if (n > 0) {
    std::memcpy(buffer, message.data(), n);
  }
  buffer[n] = '\0';
  return FfiStatus::Ok;
}

std::optional<ErrorDetails> clone_last_error_details() { return thread_last_error().details; }

std::int32_t finish_ffi_call(CallOutcome outcome) {
  return std::visit(Overloaded{
                        [](CallOutcome::Completed& c) {
                          if (c.status == 0) {
                            clear_last_error();
                          }
                          return c.status;
                        },
                        [](CallOutcome::Failed& f) {
                          set_last_error(f.error);
                          return f.error.status();
                        },
                        [](CallOutcome::Aborted&) {
                          thread_last_error().set_message(kInternalPanicMessage);
                          return to_c(FfiStatus::InternalFault);
                        },
                    },
                    outcome.value());
}

}  // namespace movra::ffi
