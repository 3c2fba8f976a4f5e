// Source scopes and leases, the domain checks and the close of one domain.
#include "core/sdk_runtime/scopes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/execution/runtime_cycle.hpp"
#include "core/system/lifecycle.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Decides which calls may reach a source, counts the leases on it, and closes a domain in stages.
// The domain is first marked Closing under the runtime lock; then its runner is stopped, its
// leases drain, its sources are stopped and their scopes become Closed. An attempt that ends early
// leaves the domain Incomplete, and a later close can retry it. Admission reads the same tables
// under the same lock, and the operation tracker lets calls from inside a running operation
// through to a closing domain.
bool contains(std::span<const SourceId> sources, const SourceId& source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

}  // namespace

// --- RuntimeGuard ---------------------------------------------------------

void RuntimeGuard::require_held() const {
  if (!lock_.owns_lock()) {
    throw InvariantFailure("runtime guard used without holding the runtime lock");
  }
}

// The lock is checked at the moment of the call, here and in the accessors below. A reference kept
// across unlock() must not be used again before relock().
SdkCore& RuntimeGuard::core() const {
  require_held();
  return runtime_->core;
}
RobotSystem& RuntimeGuard::system() const {
  require_held();
  return runtime_->core.system;
}
UpdateState& RuntimeGuard::update_state() const {
  require_held();
  return runtime_->update_state;
}
RunnerState& RuntimeGuard::runner_state() const {
  require_held();
  return runtime_->runner_state;
}
SourceScopeTable& RuntimeGuard::source_scopes() const {
  require_held();
  return runtime_->source_scopes;
}
DomainScopeTable& RuntimeGuard::domain_scopes() const {
  require_held();
  return runtime_->domain_scopes;
}
SourceEpochTable& RuntimeGuard::source_epochs() const {
  require_held();
  return runtime_->source_epochs;
}

void RuntimeGuard::unlock() {
  if (lock_.owns_lock()) {
    lock_.unlock();
  }
}

// Takes the mutex alone, without the admission that SdkRuntime::lock() applies, so a close can get
// its lock back in the middle of its own work. Does nothing when the lock is already held.
void RuntimeGuard::relock() {
  if (!lock_.owns_lock()) {
    lock_.lock();
  }
}

// --- SourceLease ----------------------------------------------------------

SourceLease& SourceLease::operator=(SourceLease&& other) noexcept {
  // A self-move must not release the lease it is about to keep.
  if (this != &other) {
    try {
      release();
    } catch (...) {
      // An unbalanced count is already broken; the move goes on.
    }
    // Moving the shared_ptr leaves `other` null, which is what makes its own release() do nothing.
    runtime_ = std::move(other.runtime_);
    source_ = std::move(other.source_);
  }
  return *this;
}

SourceLease::~SourceLease() {
  try {
    release();
  } catch (...) {
    // Nothing can report from a destructor.
  }
}

void SourceLease::release() {
  if (!runtime_) {
    return;
  }
  // Emptied before anything can throw, so a second release() returns at once. The local pointer
  // also outlives the guard in the block below: if this is the last reference, the runtime is
  // destroyed only after its lock is let go.
  std::shared_ptr<SdkRuntime> runtime = std::move(runtime_);
  {
    // Taken without admission, because a close in progress is waiting for this very count to fall.
    RuntimeGuard guard = runtime->lock_directly();
    auto entry = runtime->source_scopes.find(source_);
    if (entry == runtime->source_scopes.end()) {
      throw InvariantFailure(std::string(kLeaseLostState));
    }
    // The count is unsigned, so lowering it from 0 would wrap to a huge value and
    // wait_leases_drained would not return.
    if (entry->second.lease_count == 0) {
      throw InvariantFailure(std::string(kLeaseCountUnbalanced));
    }
    --entry->second.lease_count;
    runtime->notify_scope_changed();
  }
}

// --- DomainCloseAttempt ---------------------------------------------------

void DomainCloseAttempt::complete() {
  // Takes the runtime lock itself, so the caller must not hold it.
  RuntimeGuard guard = runtime_.lock_directly();
  auto entry = runtime_.domain_scopes.find(domain_);
  if (entry == runtime_.domain_scopes.end()) {
    throw InvariantFailure(std::string(kDomainCloseLostState));
  }
  entry->second.state = DomainScopeState::Closed;
  runtime_.notify_scope_changed();
  // Set last: if the lookup above throws, the destructor still treats the attempt as unfinished.
  completed_ = true;
}

DomainCloseAttempt::~DomainCloseAttempt() {
  if (!completed_) {
    // An early return or an exception in close_domain ends up here. Only Closing is changed to
    // Incomplete; from then on check_domain_sources answers CloseIncomplete for the domain's
    // sources until a retry succeeds.
    RuntimeGuard guard = runtime_.lock_directly();
    auto entry = runtime_.domain_scopes.find(domain_);
    if (entry != runtime_.domain_scopes.end() && entry->second.state == DomainScopeState::Closing) {
      entry->second.state = DomainScopeState::Incomplete;
      runtime_.notify_scope_changed();
    }
  }
  // After the domain's final state is stored, so a new close sees it.
  runtime_.active_domain_closes_.fetch_sub(1, std::memory_order_acq_rel);
}

// --- Scope admission ------------------------------------------------------

std::expected<SourceScopeGuard, SdkRuntimeError> SdkRuntime::enter_source_scope(SourceScope scope) {
  const SourceId& source = scope.source();
  // Asked before the lock is taken. A close of any domain refuses the entry, even for a source
  // outside that domain, unless this thread is already inside an operation on the source.
  if (!operation_tracker::admits(identity(), source) && active_domain_closes() > 0) {
    return std::unexpected(SdkRuntimeError::CloseInProgress{});
  }
  auto guard = lock();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  if (auto admitted = admit_sources(*guard, std::span<const SourceId>(&source, 1)); !admitted) {
    return std::unexpected(admitted.error());
  }
  SourceId copy = source;
  // The lock moves into the result, so the runtime stays locked for the caller when this returns.
  return SourceScopeGuard(scope.runtime(), std::move(copy), std::move(*guard));
}

std::expected<void, SdkRuntimeError> SdkRuntime::check_not_closing(const SourceId& source) const {
  if (operation_tracker::admits(identity(), source)) {
    return {};
  }
  if (active_domain_closes() > 0) {
    return std::unexpected(SdkRuntimeError::CloseInProgress{});
  }
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::admit_sources(RuntimeGuard& guard,
                                                               std::span<const SourceId> sources) const {
  const SourceScopeTable& scopes = guard.source_scopes();
  for (const SourceId& source : sources) {
    const auto entry = scopes.find(source);
    // A source without an entry passes here, while acquire_source_lease refuses it. This check
    // comes before the domain check, so a closed source reports SourceClosed even if its domain is
    // Incomplete.
    if (entry != scopes.end() && entry->second.state == SourceScopeState::Closed) {
      return std::unexpected(SdkRuntimeError::SourceClosed{source});
    }
  }
  return check_domain_sources(guard, sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::check_domain_sources(
    RuntimeGuard& guard, std::span<const SourceId> sources) const {
  if (sources.empty()) {
    return {};
  }
  for (const auto& [domain, entry] : guard.domain_scopes()) {
    const bool touched = std::any_of(sources.begin(), sources.end(),
                                     [&](const SourceId& source) { return contains(entry.sources, source); });
    if (!touched) {
      continue;
    }
    switch (entry.state) {
      case DomainScopeState::Closing:
        // Only the lease holders' own calls may still reach a closing
        // domain, so they can finish and let the close go on.
        for (const SourceId& source : sources) {
          // Each touched source needs its own operation. With a closing domain of a and b and a
          // thread inside an operation on a, a request for a passes, but one for a and b is
          // refused because of b.
          if (contains(entry.sources, source) && !operation_tracker::admits(identity(), source)) {
            return std::unexpected(SdkRuntimeError::CloseInProgress{});
          }
        }
        // Leaves the switch only; the loop goes on, since another domain may hold one of the
        // sources too.
        break;
      case DomainScopeState::Incomplete:
        return std::unexpected(SdkRuntimeError::CloseIncomplete{});
      case DomainScopeState::Open:
      case DomainScopeState::Closed:
        // A closed domain's sources are Closed and refused by their scope.
        break;
    }
  }
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::check_domain(RuntimeGuard& guard,
                                                              const DomainScopeId& domain) const {
  const auto found = guard.domain_scopes().find(domain);
  if (found == guard.domain_scopes().end()) {
    return {};
  }
  switch (found->second.state) {
    case DomainScopeState::Open:
      return {};
    case DomainScopeState::Closing:
      // One operation on any source of the domain is enough here, unlike in check_domain_sources,
      // because the question is about the domain as a whole.
      if (operation_tracker::admits_any(identity(), found->second.sources)) {
        return {};
      }
      return std::unexpected(SdkRuntimeError::CloseInProgress{});
    case DomainScopeState::Incomplete:
      return std::unexpected(SdkRuntimeError::CloseIncomplete{});
    case DomainScopeState::Closed:
      return std::unexpected(SdkRuntimeError::DomainClosed{domain.text()});
  }
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::check_domain_open(const DomainScopeId& domain) {
  if (active_domain_closes() > 0) {
    return std::unexpected(SdkRuntimeError::CloseInProgress{});
  }
  auto guard = lock();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  return check_domain(*guard, domain);
}

std::expected<SourceLease, SdkRuntimeError> SdkRuntime::acquire_source_lease(RuntimeGuard& guard,
                                                                             const SourceId& source) {
  auto entry = guard.source_scopes().find(source);
  if (entry == guard.source_scopes().end() || entry->second.state != SourceScopeState::Open) {
    return std::unexpected(SdkRuntimeError::SourceClosed{source});
  }
  // The caller's guard covers both the state check and this increment, so a close cannot slip in
  // between them.
  ++entry->second.lease_count;
  notify_scope_changed();
  return SourceLease(shared_from_this(), source);
}

void SdkRuntime::wait_leases_drained(RuntimeGuard& guard, std::span<const SourceId> sources) {
  for (;;) {
    // Looked up afresh on each pass, because the table can change while the wait lets other
    // threads in. Leases on sources outside the list do not hold the close up, and an empty list
    // returns at once.
    const SourceScopeTable& scopes = guard.source_scopes();
    if (scopes.empty()) {
      return;
    }
    const bool leased = std::any_of(sources.begin(), sources.end(), [&](const SourceId& source) {
      const auto entry = scopes.find(source);
      return entry != scopes.end() && entry->second.lease_count > 0;
    });
    if (!leased) {
      return;
    }
    wait_scope_changed(guard);
  }
}

bool SdkRuntime::advance_epoch_if_tasks_changed(RuntimeGuard& guard, const SourceId& source) {
  if (!runtime_cycle::tasks_changed(guard.system(), source)) {
    return false;
  }
  // A missing entry starts at 0, so the first change makes it 1. That fits epoch_snapshot, which
  // records 0 for a source without an entry, so a waiter with that snapshot can see the change.
  ++guard.source_epochs()[source];
  notify_scope_changed();
  return true;
}

// --- Domain close ---------------------------------------------------------

std::expected<void, SdkRuntimeError> SdkRuntime::close_domain(const DomainScopeId& domain,
                                                              std::span<const SourceId> requested) {
  if (active_domain_closes() > 0) {
    return std::unexpected(SdkRuntimeError::CloseInProgress{});
  }
  // Declared outside the locked blocks: its destructor takes the runtime lock, so the guard has to
  // be gone first on every return below.
  std::unique_ptr<DomainCloseAttempt> attempt;
  std::vector<SourceId> sources;
  {
    auto guard = lock();
    if (!guard) {
      return std::unexpected(guard.error());
    }
    // Checked again under the lock, where every attempt is counted: two
    // closes that both passed the first check must not both go on.
    if (active_domain_closes() > 0) {
      return std::unexpected(SdkRuntimeError::CloseInProgress{});
    }
    const auto found = domain_scopes.find(domain);
    if (found != domain_scopes.end() && found->second.state == DomainScopeState::Closing) {
      return std::unexpected(SdkRuntimeError::CloseInProgress{});
    }
    // Closing a closed domain again succeeds and changes nothing.
    if (found != domain_scopes.end() && found->second.state == DomainScopeState::Closed) {
      return {};
    }
    if (found != domain_scopes.end() && found->second.state == DomainScopeState::Incomplete) {
      // A retry acts on what the first attempt recorded.
      sources = found->second.sources;
    } else if (!requested.empty()) {
      // Resolved before any state is written, so a failure here leaves the domain as it was and
      // not Incomplete.
      auto resolved = lifecycle::resolve_sources(core.system, requested);
      if (!resolved) {
        return std::unexpected(SdkRuntimeError::Lifecycle{std::move(resolved.error())});
      }
      sources = std::move(*resolved);
    }
    // Waiting for our own lease would never end.
    if (operation_tracker::admits_any(identity(), sources)) {
      return std::unexpected(SdkRuntimeError::CloseInProgress{});
    }
    // The entry, the invalidation and the count change under one hold of the lock. The attempt
    // created after them undoes the count in its destructor, whatever way the close ends.
    domain_scopes.insert_or_assign(domain, DomainScopeEntry{sources, DomainScopeState::Closing});
    update_state.invalidate();
    notify_scope_changed();
    active_domain_closes_.fetch_add(1, std::memory_order_acq_rel);
    attempt.reset(new DomainCloseAttempt(*this, domain));
  }

  // Called without the lock, which stop_runner takes itself and the runner's loop needs in order
  // to end. A runner on a and b is stopped by closing a, b and c, but closing a alone gives
  // RunnerActive. The runner's own outcome, held inside `stopped`, is not read, so a runner that
  // failed does not fail the close.
  auto stopped = stop_runner(sources, false);
  if (!stopped) {
    return std::unexpected(stopped.error());
  }
  {
    auto guard = lock();
    if (!guard) {
      return std::unexpected(guard.error());
    }
    wait_leases_drained(*guard, sources);
    // The lock was free after stop_runner, so the runner state is read anew; a runner found now
    // ends the attempt as Incomplete.
    if (runner_state.kind != RunnerKind::None) {
      return std::unexpected(SdkRuntimeError::RunnerActive{});
    }
    DomainClosePlan plan{.to_stop = {}, .domain_sources = sources, .close_shared_when_last = true};
    if (!sources.empty()) {
      auto resolved = lifecycle::resolve_sources(core.system, sources);
      if (!resolved) {
        return std::unexpected(SdkRuntimeError::Lifecycle{std::move(resolved.error())});
      }
      for (SourceId& source : *resolved) {
        // Sources closed earlier are not stopped a second time, but they stay in domain_sources.
        // With a open and b closed, to_stop holds a alone.
        if (!scope_closed(source)) plan.to_stop.push_back(std::move(source));
      }
    }
    if (auto closed = close_domain_sources(*guard, plan); !closed) {
      return std::unexpected(closed.error());
    }
  }
  attempt->complete();
  return {};
}

// Expects the lock held and returns with it held, though it is let go in between. If the stop
// fails, no topic has been closed and no scope marked Closed yet.
std::expected<void, SdkRuntimeError> SdkRuntime::close_domain_sources(RuntimeGuard& guard,
                                                                      const DomainClosePlan& plan) {
  if (!plan.to_stop.empty()) {
    if (auto stopped = lifecycle::stop(guard.system(), plan.to_stop); !stopped) {
      return std::unexpected(SdkRuntimeError::Lifecycle{std::move(stopped.error())});
    }
  }
  // Closing the topics joins their subscriber workers; a callback on one of
  // them may be waiting for the runtime lock (an update, a health read), so
  // the lock is let go meanwhile. The domain stays Closing, so nothing new
  // enters its sources.
  {
    // The shared_ptr is fetched while the lock is held, as system() demands, and keeps the buffer
    // alive during the unlocked stretch.
    std::shared_ptr<TopicBuffer> buffer = guard.system().topic_buffer();
    guard.unlock();
    if (buffer) {
      buffer->close_for_sources(plan.domain_sources);
    }
    guard.relock();
  }
  SourceScopeTable& scopes = guard.source_scopes();
  for (const SourceId& source : plan.domain_sources) {
    auto entry = scopes.find(source);
    if (entry == scopes.end()) {
      throw InvariantFailure(std::string(kClosedSourceLostState));
    }
    entry->second.state = SourceScopeState::Closed;
  }
  if (plan.close_shared_when_last) {
    // Counts sources closed by earlier domains as well: with devices a and b and a already closed,
    // closing b closes the shared services. A device without a scope entry counts as not closed.
    const bool all_closed =
        std::all_of(guard.system().device_order().begin(), guard.system().device_order().end(),
                    [&](const SourceId& source) {
                      const auto entry = scopes.find(source);
                      return entry != scopes.end() && entry->second.state == SourceScopeState::Closed;
                    });
    if (all_closed) {
      close_shared_services(guard);
    }
  }
  guard.update_state().invalidate();
  notify_scope_changed();
  return {};
}

}  // namespace movra
