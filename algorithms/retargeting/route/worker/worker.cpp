#include "algorithms/retargeting/route/worker/worker.hpp"

#include "platform/invariant.hpp"

namespace movra::algorithms {

std::expected<SpawnedRouteWorker, std::string> RouteWorker::spawn(SourceId source, TargetId target,
                                                                  RetargetingChain chain,
                                                                  CalibrationReadinessState readiness) {
  auto worker =
      std::make_shared<RouteWorker>(std::move(source), std::move(target), std::move(chain), readiness);
  auto thread =
      platform::spawn_thread({}, [shared = worker]() mutable { run_route_worker(std::move(shared)); });
  if (!thread) {
    return std::unexpected("failed to spawn thread");
  }
  return SpawnedRouteWorker{std::move(worker), std::move(*thread)};
}

RouteWorker::RouteWorker(SourceId source, TargetId target, RetargetingChain chain,
                         CalibrationReadinessState readiness)
    : source_(std::move(source)),
      target_(std::move(target)),
      chain_(std::move(chain)),
      readiness_(readiness) {}

void RouteWorker::wake() {
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  wake_.notify_all();
}

bool RouteWorker::submit_deferring_wake(json::Value payload, double timestamp) {
  std::optional<PendingPayload> replaced;
  {
    auto state = state_.lock(kRouteWorkerLockPoisoned);
    if (!state->enabled || !state->active) {
      return false;
    }
    replaced =
        std::exchange(state->pending, PendingPayload{std::move(payload), timestamp, state->generation});
    return std::exchange(state->waiting, false);
  }
}

void RouteWorker::wake_sleepers(std::span<RouteWorker* const> sleepers) {
  for (std::size_t i = 0; i < sleepers.size(); ++i) {
    RouteWorker& head = *sleepers[i];
    const auto rest = sleepers.subspan(i + 1);
    bool handed = false;
    {
      auto state = head.state_.lock(kRouteWorkerLockPoisoned);
      // A thread that woke by itself in the meantime may be running a long
      // chain: the rest is not left waiting for it.
      if (state->sleeping) {
        state->wake_next.insert(state->wake_next.end(), rest.begin(), rest.end());
        handed = true;
      }
    }
    // Owed in any case. A sleeping thread cannot miss it: it went to sleep
    // under the lock, before it was found waiting.
    head.wake_.notify_all();
    if (handed) {
      return;
    }
  }
}

namespace {

// Passes on the wakes a woken thread was handed: the two halves' heads.
void pass_on_wakes(std::span<RouteWorker* const> rest) {
  const std::size_t half = (rest.size() + 1) / 2;
  RouteWorker::wake_sleepers(rest.first(half));
  RouteWorker::wake_sleepers(rest.subspan(half));
}

}  // namespace

template <class Change>
void RouteWorker::reset(Change change) {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  std::optional<PendingPayload> pending;
  std::vector<std::pair<RouteOutput, std::uint64_t>> results;
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  if (!change(*state)) {
    return;
  }
  pending = std::exchange(state->pending, std::nullopt);
  results.swap(state->results);
  queued_results_.store(0, std::memory_order_release);
  state.unlock();
}

void RouteWorker::activate(std::uint64_t generation) {
  reset([generation](State& state) {
    if (!state.enabled || state.active) {
      return false;
    }
    state.active = true;
    state.generation = generation;
    return true;
  });
}

void RouteWorker::deactivate() {
  reset([](State& state) {
    state.active = false;
    ++state.generation;
    return true;
  });
}

void RouteWorker::disable() {
  reset([this](State& state) {
    state.enabled = false;
    state.active = false;
    ++state.generation;
    wake_.notify_all();
    return true;
  });
}

bool RouteWorker::is_current(std::uint64_t generation) {
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  return state->is_current(generation);
}

platform::PoisonMutex::Guard RouteWorker::lock_commit_gate() {
  return commit_gate_.lock(kRouteCommitGatePoisoned);
}

bool RouteWorker::install_chain_if_current(RetargetingStages stages, std::uint64_t generation) {
  // The caller holds the commit gate, and every change of the generation and
  // of the flags passes it: what is tested here stays true until the chain
  // is in place. So the worker lock is let go before the chain lock is
  // awaited, and submit never waits behind a running chain.
  {
    auto state = state_.lock(kRouteWorkerLockPoisoned);
    if (!state->is_current(generation)) {
      state.unlock();
      return false;  // `stages` are destroyed on return, outside every lock
    }
  }
  RetargetingChain old;
  {
    auto chain = chain_.lock(kRouteChainLockPoisoned);
    old = std::exchange(*chain, StagesChain{std::move(stages)});
  }
  wake();
  return true;  // the old chain is destroyed on return, outside every lock
}

bool RouteWorker::commit_chain(RetargetingStages stages, std::uint64_t generation) {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  return install_chain_if_current(std::move(stages), generation);
}

void RouteWorker::begin_new_generation() {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  RetargetingChain old;
  {
    auto chain = chain_.lock(kRouteChainLockPoisoned);
    old = std::exchange(*chain, AwaitingCalibrationChain{});
  }
  set_readiness(true);
  wake();
}

CalibrationReadinessState RouteWorker::readiness() { return *readiness_.lock(kRouteReadinessLockPoisoned); }

void RouteWorker::set_readiness(bool needs_calibration) {
  auto readiness = readiness_.lock(kRouteReadinessLockPoisoned);
  if (*readiness == CalibrationReadinessState::NotRequired) {
    return;
  }
  *readiness =
      needs_calibration ? CalibrationReadinessState::NeedsCalibration : CalibrationReadinessState::Ready;
}

std::vector<std::string> RouteWorker::capture_payload_hashes() {
  return *capture_payload_hashes_.lock(kRouteSnapshotLockPoisoned);
}

void RouteWorker::set_capture_payload_hashes(std::vector<std::string> hashes) {
  auto held = capture_payload_hashes_.lock(kRouteHashLockPoisoned);
  held->swap(hashes);
}

std::vector<RouteOutput> RouteWorker::take_results() {
  std::vector<RouteOutput> outputs;
  take_results_into(outputs);
  return outputs;
}

void RouteWorker::take_results_into(std::vector<RouteOutput>& outputs) {
  if (queued_results_.load(std::memory_order_acquire) == 0) {
    return;
  }
  std::vector<RouteOutput> stale;
  {
    auto state = state_.lock(kRouteWorkerLockPoisoned);
    for (auto& [output, made_for] : state->results) {
      if (made_for == state->generation) {
        outputs.push_back(std::move(output));
      } else {
        stale.push_back(std::move(output));
      }
    }
    // Only moved-from entries are left; the queue keeps its storage.
    state->results.clear();
    queued_results_.store(0, std::memory_order_release);
  }
  // `stale` outputs go here, outside the lock.
}

void RouteWorker::push_failure(std::uint64_t generation, std::string message) {
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  if (!state->is_current(generation)) {
    return;
  }
  state->results.emplace_back(RouteOutputFailed{std::nullopt, source_.text(), target_, std::move(message)},
                              generation);
  queued_results_.store(state->results.size(), std::memory_order_release);
}

namespace {

struct RunFrame {
  PendingPayload& frame;
  const std::string& source;
  const TargetId& target;
  NativeCallWatch& calls;
  bool calibration_events;

  std::optional<RouteOutput> operator()(PassThroughChain&) const {
    static const json::Value kPassThroughMode{{"mode", "pass_through"}};
    // Built in place: the frame is this thread's own copy and is not read
    // after the run.
    return RouteOutputCompleted{source,
                                target,
                                {},
                                RetargetingStepOutput{.command = std::move(frame.payload),
                                                      .diagnostics = kPassThroughMode,
                                                      .metadata = kPassThroughMode,
                                                      .skeleton = std::nullopt},
                                frame.timestamp};
  }
  std::optional<RouteOutput> operator()(AwaitingCalibrationChain&) const { return std::nullopt; }
  std::optional<RouteOutput> operator()(StagesChain& chain) const {
    // Timed, so a step that never returns is seen from outside this thread.
    NativeCallWatch::Scope step(calls, kNativeStepCall);
    return run_retargeting_chain(chain.stages, source, target, frame.payload, frame.timestamp,
                                 calibration_events);
  }
};

}  // namespace

void run_route_worker(std::shared_ptr<RouteWorker> worker) {
  const std::string source = worker->source_.text();
  // Wakes handed to this thread, passed on outside its lock (a worker lock
  // is never held while another is taken). Kept across rounds for its
  // storage.
  std::vector<RouteWorker*> handed;
  for (;;) {
    if (!handed.empty()) {
      pass_on_wakes(handed);
      handed.clear();
    }
    std::optional<PendingPayload> frame;
    {
      auto state = worker->state_.lock(kRouteWorkerLockPoisoned);
      bool woken_with_wakes = false;
      for (;;) {
        if (!state->wake_next.empty()) {
          handed.swap(state->wake_next);
          woken_with_wakes = true;
          break;
        }
        if (!state->enabled) {
          return;
        }
        if (state->pending) {
          const bool awaiting =
              std::holds_alternative<AwaitingCalibrationChain>(*worker->chain_.lock(kRouteChainLockPoisoned));
          if (!awaiting) {
            break;
          }
        }
        state->sleeping = true;
        state->waiting = true;
        worker->wake_.wait(state);
        state->sleeping = false;
        state->waiting = false;
        state.ensure_not_poisoned(kRouteWorkerLockPoisoned);
      }
      if (woken_with_wakes) {
        continue;  // the wakes first, then a fresh look at the state
      }
      if (!state->pending) {
        throw InvariantFailure("pending payload should be present");
      }
      frame = std::exchange(state->pending, std::nullopt);
    }
    if (!worker->is_current(frame->generation)) {
      continue;
    }
    std::optional<RouteOutput> output;
    {
      // Held for the whole run: installing or withdrawing a chain waits for
      // a running step to end.
      auto chain = worker->chain_.lock(kRouteChainLockPoisoned);
      output = std::visit(RunFrame{*frame, source, worker->target_, worker->native_calls_,
                                   worker->calibration_events_.load(std::memory_order_relaxed)},
                          *chain);
    }
    if (!output) {
      continue;
    }
    auto state = worker->state_.lock(kRouteWorkerLockPoisoned);
    if (state->is_current(frame->generation)) {
      state->results.emplace_back(std::move(*output), frame->generation);
      worker->queued_results_.store(state->results.size(), std::memory_order_release);
    } else {
      state.unlock();
      output.reset();
    }
  }
}

}  // namespace movra::algorithms
