// The retargeting runtime's sources and frames: activation generations, the
// built-in skeleton routes, frames handed to the routes, and what the routes
// give back (outputs, failures, native call changes).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/retargeting/runtime/pending_failures.hpp"
#include "algorithms/retargeting/runtime/route_slot.hpp"
#include "algorithms/retargeting/runtime/runtime.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {

using runtime_detail::is_skeleton_target;
using runtime_detail::route_text;

void RetargetingRuntime::activate_source(const SourceId& source) {
  std::uint64_t generation = 0;
  {
    auto counters = generation_counters_.lock(kSourceGenerationCounterLockPoisoned);
    generation = ++(*counters)[source.text()];
  }
  bool was_active = false;
  {
    auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
    auto [position, inserted] = active->insert_or_assign(source.text(), generation);
    (void)position;
    was_active = !inserted;
  }
  for (auto& slot : routes_) {
    if (!slot->enabled.load() || slot->worker->source() != source) {
      continue;
    }
    // A worker still active at the previous generation would keep it, and
    // every host activation and automatic commit at the new one would find
    // it stale: move it to the new generation.
    if (was_active) {
      slot->worker->deactivate();
    }
    slot->worker->activate(generation);
  }
  if (auto found = orchestrator(source.text())) {
    found->on_new_generation(generation);
  }
}

void RetargetingRuntime::deactivate_source(const SourceId& source) {
  if (auto found = orchestrator(source.text())) {
    found->stop_source();
  }
  {
    auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
    active->erase(source.text());
  }
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      slot->worker->deactivate();
    }
  }
}

std::expected<TargetId, std::string> RetargetingRuntime::activate_builtin_skeleton(const SourceId& source) {
  for (const UnavailableSkeletonRoute& unavailable : context_.registry->unavailable_skeleton_routes()) {
    if (unavailable.source != source.text() || !is_skeleton_target(unavailable.target)) {
      continue;
    }
    std::string message = "built-in skeleton route " + route_text(unavailable.source, unavailable.target) +
                          " is unavailable: " + unavailable.reason;
    {
      auto failures = skeleton_failures_.lock(kSkeletonActivationFailureLockPoisoned);
      put_route_failure(*failures,
                        RouteOutputFailed{std::nullopt, unavailable.source, unavailable.target, message});
      queued_failures_.store(failures->size(), std::memory_order_release);
    }
    return std::unexpected(std::move(message));
  }
  for (auto& slot : routes_) {
    if (slot->worker->source() != source || !is_skeleton_target(slot->worker->target())) {
      continue;
    }
    // A route already on costs one read. Two callers may both read it off:
    // the compare-exchange lets only the one that switched it on activate
    // it and tell the orchestrator.
    bool expected = slot->enabled.load();
    if (skeleton_claim_hook_) {
      skeleton_claim_hook_();
    }
    if (!expected && slot->enabled.compare_exchange_strong(expected, true)) {
      const std::optional<std::uint64_t> generation = active_source_generation(source);
      if (generation) {
        slot->worker->activate(*generation);
      }
      if (auto found = orchestrator(source.text())) {
        found->on_builtin_skeleton_activated(slot->worker->target(), generation);
      }
    }
    return slot->worker->target();
  }
  return std::unexpected("built-in skeleton route is unavailable for source " +
                         bounded_escaped(source.text()));
}

void RetargetingRuntime::submit_frame(const SourceId& source, json::Value payload, double timestamp) {
  if (auto found = orchestrator(source.text())) {
    found->on_frame();
  }
  // Each route gets its own copy; the last one gets the payload itself, so
  // no copy is made beyond one per route. The routes whose threads sleep are
  // woken once all have their frame, with one wake from this thread: the
  // woken threads wake the others.
  thread_local std::vector<RouteWorker*> sleepers;
  sleepers.clear();
  RouteWorker* previous = nullptr;
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      if (previous != nullptr && previous->submit_deferring_wake(payload, timestamp)) {
        sleepers.push_back(previous);
      }
      previous = slot->worker.get();
    }
  }
  if (previous != nullptr && previous->submit_deferring_wake(std::move(payload), timestamp)) {
    sleepers.push_back(previous);
  }
  RouteWorker::wake_sleepers(sleepers);
}

std::vector<RouteOutput> RetargetingRuntime::take_results(const SourceId& source) {
  std::vector<RouteOutput> results;
  // Failures are rare: an empty queue is not locked.
  if (queued_failures_.load(std::memory_order_acquire) != 0) {
    auto failures = skeleton_failures_.lock(kSkeletonActivationFailureLockPoisoned);
    take_route_failures(*failures, source.text(), results);
    queued_failures_.store(failures->size(), std::memory_order_release);
  }
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      slot->worker->take_results_into(results);
    }
  }
  return results;
}

std::vector<RouteCallChange> RetargetingRuntime::take_call_changes(const SourceId& source, double now) {
  std::vector<RouteCallChange> changes;
  for (auto& slot : routes_) {
    if (slot->worker->source() != source) continue;
    for (NativeCallChange& change : slot->worker->native_calls().poll(now)) {
      changes.push_back(RouteCallChange{slot->worker->target(), std::move(change)});
    }
  }
  return changes;
}

std::shared_ptr<NativeCallWatch> RetargetingRuntime::native_calls(std::string_view source,
                                                                  const TargetId& target) const {
  for (const auto& slot : routes_) {
    if (slot->worker->source().text() == source && slot->worker->target() == target) {
      return std::shared_ptr<NativeCallWatch>(slot->worker, &slot->worker->native_calls());
    }
  }
  return nullptr;
}

void RetargetingRuntime::keep_calibration_events(std::string_view source, const TargetId& target) const {
  for (const auto& slot : routes_) {
    if (slot->worker->source().text() == source && slot->worker->target() == target) {
      slot->worker->keep_calibration_events();
    }
  }
}

std::optional<std::uint64_t> RetargetingRuntime::active_source_generation(const SourceId& source) {
  auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
  const auto found = active->find(source.text());
  if (found == active->end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace movra::algorithms
