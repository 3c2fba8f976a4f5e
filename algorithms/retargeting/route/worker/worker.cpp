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

void RouteWorker::submit(json::Value payload, double timestamp) {
  std::optional<PendingPayload> replaced;
  {
    auto state = state_.lock(kRouteWorkerLockPoisoned);
    if (!state->enabled || !state->active) {
      return;
    }
    replaced =
        std::exchange(state->pending, PendingPayload{std::move(payload), timestamp, state->generation});
    wake_.notify_all();
  }
  // `replaced` (a skipped frame) goes here, outside the lock.
}

void RouteWorker::activate(std::uint64_t generation) {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  std::optional<PendingPayload> pending;
  std::deque<std::pair<RouteOutput, std::uint64_t>> results;
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  if (!state->enabled || state->active) {
    return;
  }
  state->active = true;
  state->generation = generation;
  pending = std::exchange(state->pending, std::nullopt);
  results.swap(state->results);
  state.unlock();
}

void RouteWorker::deactivate() {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  std::optional<PendingPayload> pending;
  std::deque<std::pair<RouteOutput, std::uint64_t>> results;
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  state->active = false;
  ++state->generation;
  pending = std::exchange(state->pending, std::nullopt);
  results.swap(state->results);
  state.unlock();
}

void RouteWorker::disable() {
  auto gate = commit_gate_.lock(kRouteCommitGatePoisoned);
  std::optional<PendingPayload> pending;
  std::deque<std::pair<RouteOutput, std::uint64_t>> results;
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  state->enabled = false;
  state->active = false;
  ++state->generation;
  pending = std::exchange(state->pending, std::nullopt);
  results.swap(state->results);
  wake_.notify_all();
  state.unlock();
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
    auto chain = chain_.lock(kRouteWorkerLockPoisoned);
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
    auto chain = chain_.lock(kRouteWorkerLockPoisoned);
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
  std::deque<std::pair<RouteOutput, std::uint64_t>> queued;
  std::uint64_t generation = 0;
  {
    auto state = state_.lock(kRouteWorkerLockPoisoned);
    queued.swap(state->results);
    generation = state->generation;
  }
  std::vector<RouteOutput> outputs;
  outputs.reserve(queued.size());
  for (auto& [output, made_for] : queued) {
    if (made_for == generation) {
      outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

void RouteWorker::push_failure(std::uint64_t generation, std::string message) {
  auto state = state_.lock(kRouteWorkerLockPoisoned);
  if (!state->is_current(generation)) {
    return;
  }
  state->results.emplace_back(RouteOutputFailed{std::nullopt, source_.text(), target_, std::move(message)},
                              generation);
}

namespace {

struct RunFrame {
  const PendingPayload& frame;
  const std::string& source;
  const TargetId& target;

  std::optional<RouteOutput> operator()(PassThroughChain&) const {
    RetargetingStepOutput output;
    output.command = frame.payload;
    output.diagnostics = json::Value{{"mode", "pass_through"}};
    output.metadata = output.diagnostics;
    return RouteOutputCompleted{source, target, {}, std::move(output), frame.timestamp};
  }
  std::optional<RouteOutput> operator()(AwaitingCalibrationChain&) const { return std::nullopt; }
  std::optional<RouteOutput> operator()(StagesChain& chain) const {
    return run_retargeting_chain(chain.stages, source, target, frame.payload, frame.timestamp);
  }
};

}  // namespace

void run_route_worker(std::shared_ptr<RouteWorker> worker) {
  const std::string source = worker->source_.text();
  for (;;) {
    std::optional<PendingPayload> frame;
    {
      auto state = worker->state_.lock(kRouteWorkerLockPoisoned);
      for (;;) {
        if (!state->enabled) {
          return;
        }
        if (state->pending) {
          const bool awaiting = std::holds_alternative<AwaitingCalibrationChain>(
              *worker->chain_.lock(kRouteWorkerLockPoisoned));
          if (!awaiting) {
            break;
          }
        }
        worker->wake_.wait(state);
        state.ensure_not_poisoned(kRouteWorkerLockPoisoned);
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
      auto chain = worker->chain_.lock(kRouteWorkerLockPoisoned);
      output = std::visit(RunFrame{*frame, source, worker->target_}, *chain);
    }
    if (!output) {
      continue;
    }
    auto state = worker->state_.lock(kRouteWorkerLockPoisoned);
    if (state->is_current(frame->generation)) {
      state->results.emplace_back(std::move(*output), frame->generation);
    } else {
      state.unlock();
      output.reset();
    }
  }
}

}  // namespace movra::algorithms
