// Counting, refusing and draining the operations of one instance.

#include "ffi/state/call_admission.hpp"

namespace movra::ffi {

std::expected<CallAdmission::Ticket, FfiError> CallAdmission::enter_operation() {
  std::lock_guard lock(mutex_);
  // Test and increment share one lock hold, so an operation is either counted before begin_close
  // sets closing_ or refused.
  if (closing_) {
    return std::unexpected(FfiError::invalid_handle());
  }
  ++active_;
  return Ticket(*this);
}

void CallAdmission::leave_operation() noexcept {
  std::lock_guard lock(mutex_);
  --active_;
  if (active_ == 0) {
    drained_.notify_all();
  }
}

std::expected<CallAdmission::CloseGuard, FfiError> CallAdmission::begin_close() {
  std::unique_lock lock(mutex_);
  if (closing_) {
    return std::unexpected(FfiError::invalid_handle());
  }
  closing_ = true;
  // The wait releases the mutex, letting leave_operation lock it. With closing_ already set,
  // active_ can only fall: from 2, the first leave gives 1 and stays silent, the second gives 0
  // and notifies.
  drained_.wait(lock, [&] { return active_ == 0; });
  return CloseGuard(*this);
}

void CallAdmission::reopen() noexcept {
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
  }
  drained_.notify_all();
}

bool CallAdmission::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

std::uint64_t CallAdmission::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

}  // namespace movra::ffi
