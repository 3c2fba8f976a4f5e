#pragma once
// Source and domain scopes of an SDK runtime: part of an instance can be
// closed while the rest keeps running, and long operations on a source that
// run outside the runtime lock hold a lease, which a close waits for.
//
// Also the runtime lock guard, RuntimeGuard, through which every caller
// (the runtime's own members in every .cpp of this folder, the glove module,
// the C interface) reaches the state the runtime lock protects.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/sdk_runtime/operation_tracker.hpp"

namespace movra {

class SdkRuntime;
class RobotSystem;
class UpdateState;
struct RunnerState;
struct SdkCore;

// Fixed texts of states that paired leases and attempts never reach.
inline constexpr std::string_view kDomainCloseLostState =
    "active domain close must retain its Core-owned state";
inline constexpr std::string_view kClosedSourceLostState = "closed source must retain scope state";
inline constexpr std::string_view kLeaseLostState = "admitted source lease must retain source scope state";
inline constexpr std::string_view kLeaseCountUnbalanced = "source lease count must remain balanced";

enum class SourceScopeState : std::uint8_t { Open = 0, Closed = 1 };

// One per enabled source, made with the runtime, never removed.
struct SourceScopeEntry {
  std::uint64_t lease_count = 0;
  SourceScopeState state = SourceScopeState::Open;
};

// `Open` is the state of a domain that has no entry yet.
enum class DomainScopeState : std::uint8_t { Open = 0, Closing = 1, Incomplete = 2, Closed = 3 };

// Made by the first close of a domain, never removed.
struct DomainScopeEntry {
  // Fixed by the first close; every retry acts on these.
  std::vector<SourceId> sources;
  DomainScopeState state = DomainScopeState::Open;
};

using SourceScopeTable = std::unordered_map<SourceId, SourceScopeEntry>;
// Ordered, so the domain checks visit domains in one stable order.
using DomainScopeTable = std::map<DomainScopeId, DomainScopeEntry>;
using SourceEpochTable = std::unordered_map<SourceId, std::uint64_t>;

// What one domain close acts on under the lock.
struct DomainClosePlan {
  // Resolved, not yet Closed sources to stop; may be empty.
  std::vector<SourceId> to_stop;
  // The domain's recorded sources: their topics are closed and their scopes
  // marked Closed.
  std::vector<SourceId> domain_sources;
  // Close the instance's shared services when this makes every enabled
  // source Closed.
  bool close_shared_when_last = true;
};

// The held runtime lock and access to what it guards. Move-only. Obtained
// from SdkRuntime::lock (admitted by close state) or SdkRuntime::lock_directly
// (closes, runners being stopped, lease releases). Every accessor throws
// InvariantFailure when the guard does not hold the lock at that moment.
// Destroying the guard releases the lock. Waiting on the runtime's
// scope_changed condition goes through SdkRuntime::wait_scope_changed(_for),
// which releases the lock while asleep.
//
// Must not outlive the runtime; whoever holds a guard holds a reference to
// the runtime too.
class RuntimeGuard {
 public:
  RuntimeGuard(RuntimeGuard&&) noexcept = default;
  RuntimeGuard& operator=(RuntimeGuard&&) noexcept = default;
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;
  ~RuntimeGuard() = default;

  [[nodiscard]] SdkRuntime& runtime() const noexcept { return *runtime_; }
  [[nodiscard]] SdkCore& core() const;
  [[nodiscard]] RobotSystem& system() const;
  [[nodiscard]] UpdateState& update_state() const;
  [[nodiscard]] RunnerState& runner_state() const;
  [[nodiscard]] SourceScopeTable& source_scopes() const;
  [[nodiscard]] DomainScopeTable& domain_scopes() const;
  [[nodiscard]] SourceEpochTable& source_epochs() const;

  [[nodiscard]] bool owns_lock() const noexcept { return lock_.owns_lock(); }
  // Releases the lock early; relock() takes it back directly (no admission).
  void unlock();
  void relock();
  // The underlying lock, for waits on the runtime's condition.
  [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  friend class SdkRuntime;
  RuntimeGuard(SdkRuntime& runtime, std::unique_lock<std::mutex> lock) noexcept
      : runtime_(&runtime), lock_(std::move(lock)) {}
  void require_held() const;

  SdkRuntime* runtime_;
  std::unique_lock<std::mutex> lock_;
};

// The ticket with which the topic exports and the glove feature code enter
// a source: an owned source identifier and a reference to the runtime.
class SourceScope {
 public:
  [[nodiscard]] static SourceScope create(std::shared_ptr<SdkRuntime> runtime, const SourceId& source) {
    return SourceScope(std::move(runtime), source);
  }

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] const std::shared_ptr<SdkRuntime>& runtime() const noexcept { return runtime_; }

 private:
  SourceScope(std::shared_ptr<SdkRuntime> runtime, SourceId source)
      : runtime_(std::move(runtime)), source_(std::move(source)) {}

  std::shared_ptr<SdkRuntime> runtime_;
  SourceId source_;
};

// An entered source: the held runtime lock for the admitted source. Dropping
// it releases the lock.
class SourceScopeGuard {
 public:
  SourceScopeGuard(SourceScopeGuard&&) noexcept = default;
  SourceScopeGuard& operator=(SourceScopeGuard&&) noexcept = default;

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] RuntimeGuard& guard() noexcept { return guard_; }
  [[nodiscard]] const std::shared_ptr<SdkRuntime>& runtime() const noexcept { return runtime_; }

 private:
  friend class SdkRuntime;
  SourceScopeGuard(std::shared_ptr<SdkRuntime> runtime, SourceId source, RuntimeGuard guard)
      : runtime_(std::move(runtime)), source_(std::move(source)), guard_(std::move(guard)) {}

  // Declared first so it is released last, after the lock.
  std::shared_ptr<SdkRuntime> runtime_;
  SourceId source_;
  RuntimeGuard guard_;
};

// Counts one in its source's lease count while it lives, and keeps the
// runtime alive. Releasing takes the runtime lock directly (no admission),
// so a lease can be released during any close: never release (or destroy) a
// live lease while holding the runtime lock on the same thread. Move-only.
class SourceLease {
 public:
  SourceLease(SourceLease&& other) noexcept = default;
  SourceLease& operator=(SourceLease&& other) noexcept;
  SourceLease(const SourceLease&) = delete;
  SourceLease& operator=(const SourceLease&) = delete;
  // Releases a lease not released before; an internal failure there is
  // swallowed (a destructor cannot report it).
  ~SourceLease();

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  // Lease count - 1 and a wake of the runtime's waiters. Throws
  // InvariantFailure with kLeaseLostState or kLeaseCountUnbalanced for a
  // state unpaired leases leave. A second call does nothing.
  void release();

 private:
  friend class SdkRuntime;
  SourceLease(std::shared_ptr<SdkRuntime> runtime, SourceId source)
      : runtime_(std::move(runtime)), source_(std::move(source)) {}

  std::shared_ptr<SdkRuntime> runtime_;  // null once released
  SourceId source_;
};

// One running domain close, counted in the runtime's active_domain_closes
// from its creation to its destruction. Destroyed without complete(), it
// leaves a still Closing domain Incomplete.
class DomainCloseAttempt {
 public:
  DomainCloseAttempt(const DomainCloseAttempt&) = delete;
  DomainCloseAttempt& operator=(const DomainCloseAttempt&) = delete;
  ~DomainCloseAttempt();

  // Under the lock, taken directly: the domain becomes Closed and waiters
  // are woken. A missing domain entry stops with kDomainCloseLostState.
  void complete();

 private:
  friend class SdkRuntime;
  // The caller has counted the attempt in active_domain_closes already.
  DomainCloseAttempt(SdkRuntime& runtime, DomainScopeId domain)
      : runtime_(runtime), domain_(std::move(domain)) {}

  SdkRuntime& runtime_;
  DomainScopeId domain_;
  bool completed_ = false;
};

}  // namespace movra
