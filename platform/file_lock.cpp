// The waiting rule and the refusal texts that every lock of the data home
// shares, whatever the backend.
#include "platform/file_lock.hpp"

#include <cerrno>
#include <thread>

namespace movra::platform {

LockDeadline LockDeadline::after(std::chrono::nanoseconds wait) noexcept {
  // A zero wait gives a deadline that has already passed, so retry_while_busy then makes exactly
  // one attempt.
  return LockDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
}

bool LockDeadline::passed() const noexcept { return std::chrono::steady_clock::now() >= at_; }

std::string LockError::message() const {
  const std::string file = path.string();
  switch (kind) {
    case Kind::Busy:
      return "lock file " + file + " is held by another process";
    case Kind::Unsupported:
      return "lock file " + file +
             " cannot be locked, the file system keeps no locks: " + os_error_text(error.code);
    case Kind::NotRegularFile:
      // EMLINK is the only code that tells a second hard link from the other refusals of this
      // kind.
      if (error.code == EMLINK) return "lock file " + file + " has more than one hard link";
      return "lock file " + file + " is a symbolic link or not a regular file";
    case Kind::ReadOnly:
      return "lock file " + file + " is open for reading only: " + os_error_text(error.code);
    // Leaves the switch for the return below, the one text built from the context of the failed
    // step.
    case Kind::Failed:
      break;
  }
  return error.context + " " + file + ": " + os_error_text(error.code);
}

// Carries L2 (docs/stores.md).
std::expected<void, LockError> retry_while_busy(
    const LockDeadline& deadline, const std::function<std::expected<void, LockError>()>& attempt) {
  for (;;) {
    auto result = attempt();
    // Success is tested first because error() may only be read on a failed result. The deadline is
    // checked after the attempt, so even an expired one gets a try.
    if (result || !result.error().busy() || deadline.passed()) return result;
    // The sleep isn't cut to the time left: with a 12 ms wait and instant attempts, tries fall at
    // about 0, 5, 10 and 15 ms.
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace movra::platform
