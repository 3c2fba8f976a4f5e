#pragma once
// The gate that counts the exported operations running on one SDK instance.
// A destroy closes it and waits until every admitted operation has left, so
// the instance is never torn down under a running call; while it is closing
// every new operation is refused at once (it never waits), exactly like a
// handle that was never issued.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>

#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

class CallAdmission {
 public:
  // Held by one admitted operation. Leaving happens once: on leave() or on
  // destruction, whichever comes first. Movable, not copyable.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        leave();
        admission_ = std::exchange(other.admission_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }

    void leave() noexcept {
      if (admission_ != nullptr) {
        std::exchange(admission_, nullptr)->leave_operation();
      }
    }

   private:
    friend class CallAdmission;
    explicit Ticket(CallAdmission& admission) noexcept : admission_(&admission) {}
    CallAdmission* admission_;
  };

  // Returned by begin_close once no admitted operation is left. Letting go
  // of an uncommitted guard reopens the gate (a destroy that failed); a
  // committed one leaves it closed for good (the instance was destroyed).
  class CloseGuard {
   public:
    CloseGuard(CloseGuard&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    CloseGuard& operator=(CloseGuard&&) = delete;
    CloseGuard(const CloseGuard&) = delete;
    CloseGuard& operator=(const CloseGuard&) = delete;
    ~CloseGuard() { reopen(); }

    void commit() noexcept { admission_ = nullptr; }
    // Reopens now instead of at destruction; no effect once committed.
    void reopen() noexcept {
      if (admission_ != nullptr) {
        std::exchange(admission_, nullptr)->reopen();
      }
    }

   private:
    friend class CallAdmission;
    explicit CloseGuard(CallAdmission& admission) noexcept : admission_(&admission) {}
    CallAdmission* admission_;
  };

  CallAdmission() = default;
  CallAdmission(const CallAdmission&) = delete;
  CallAdmission& operator=(const CallAdmission&) = delete;

  // Counts one more operation, or InvalidHandle while closing. Never waits.
  std::expected<Ticket, FfiError> enter_operation();

  // Refuses new operations from now on and waits until the admitted ones
  // have left. InvalidHandle at once when a close is already under way, so a
  // second destroy of the same instance does not wait.
  std::expected<CloseGuard, FfiError> begin_close();

  [[nodiscard]] bool closing() const;
  [[nodiscard]] std::uint64_t active() const;

 private:
  void leave_operation() noexcept;
  void reopen() noexcept;

  // A plain mutex: nothing fallible runs under it, and a holder that failed
  // must not make the gate unusable for the next caller.
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::uint64_t active_ = 0;
  bool closing_ = false;
};

}  // namespace movra::ffi
