#include "algorithms/retargeting/route/call_watch/call_watch.hpp"

#include <algorithm>

#include "platform/clock.hpp"

namespace movra::algorithms {

NativeCallWatch::Scope::Scope(NativeCallWatch& watch, std::string_view call) : watch_(watch) {
  const double now = platform::monotonic_seconds();
  auto state = watch_.state_.lock(kNativeCallWatchLockPoisoned);
  id_ = state->next_id++;
  state->running.push_back(Running{id_, call, now, false});
}

NativeCallWatch::Scope::~Scope() {
  // Ends the call even after a failed holder: a destructor must not throw.
  auto state = watch_.state_.lock_ignoring_poison();
  const auto found = std::ranges::find(state->running, id_, &Running::id);
  if (found == state->running.end()) return;
  if (found->reported) state->returned.push_back(found->call);
  state->running.erase(found);
}

std::vector<NativeCallChange> NativeCallWatch::poll(double now, double threshold) {
  std::vector<NativeCallChange> changes;
  auto state = state_.lock(kNativeCallWatchLockPoisoned);
  // A call that ended before it was ever reported needs no word at all.
  for (const std::string_view call : state->returned)
    changes.push_back(NativeCallChange{std::string(call), false});
  state->returned.clear();
  for (Running& running : state->running) {
    if (!running.reported && now - running.started >= threshold) {
      running.reported = true;
      changes.push_back(NativeCallChange{std::string(running.call), true});
    }
  }
  return changes;
}

}  // namespace movra::algorithms
