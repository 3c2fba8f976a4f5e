/*
 * Starts capture sessions from prepared runs and hands incoming frames and cancels to the session
 * of their source. A start holds the lock on the session map from the conflict check to the
 * registration, so two starts for one source cannot both pass. A frame takes that lock for the
 * lookup alone, then the session's operation lock, then its state lock. Publication comes last,
 * once the state lock is released.
 */
#include "algorithms/capture/session/coordinator/coordinator.hpp"

#include "core/ids/uuid.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {
namespace {
constexpr std::string_view kPoisoned = "capture session coordinator lock poisoned";
}  // namespace

std::shared_ptr<CaptureSession> CaptureSessionCoordinator::find(std::string_view source) {
  auto sessions = sessions_.lock(kPoisoned);
  const auto found = sessions->find(source);
  // An expired entry gives null just as a missing one does; it stays in the map until a later
  // start for that source overwrites it.
  return found == sessions->end() ? nullptr : found->second.lock();
}

std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> CaptureSessionCoordinator::start(
    std::shared_ptr<const PreparedCaptureRun> run, bool force, std::optional<SourceGenerationGuard> guard,
    bool publish) {
  auto session = start_session(std::move(run), force, std::move(guard), std::nullopt);
  // The coordinator lock is already released here, so a slow sink does not hold up lookups. A
  // session that failed in its first advance is still a value, not an error.
  if (session && publish) (*session)->publish_progress();
  return session;
}

std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> CaptureSessionCoordinator::start(
    std::shared_ptr<const PreparedCaptureRun> run, AutomaticCaptureOptions options) {
  return start_session(std::move(run), options.force, std::move(options.guard), options.interaction);
}

std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> CaptureSessionCoordinator::start_session(
    std::shared_ptr<const PreparedCaptureRun> run, bool force, std::optional<SourceGenerationGuard> guard,
    std::optional<CalibrationInteractionMode> interaction) {
  const std::string source = run->source;
  std::shared_ptr<CaptureSession> session;
  {
    auto sessions = sessions_.lock(kPoisoned);
    if (const auto found = sessions->find(source); found != sessions->end()) {
      if (const auto earlier = found->second.lock(); earlier && !is_terminal(earlier->lock_state()->phase)) {
        return std::unexpected(
            CaptureSessionError{"another capture session is active for source " + bounded_escaped(source),
                                CaptureSessionError::Kind::CaptureConflict});
      }
    }
    std::map<std::string, CaptureStageSample> stored;
    if (!force) {
      auto found = store_.find(run->operator_id, run->source, run->side, run->plan);
      if (!found) {
        return std::unexpected(
            CaptureSessionError{found.error().message(), CaptureSessionError::Kind::Persistence});
      }
      stored = std::move(*found);
    }
    const auto& stages = run->plan.stages;
    // Stays true only if the store has every required stage. With s1 required and s2 optional, a
    // stored s1 lets s2 be skipped and the session ends at once; without s1 both stay pending and
    // s2 is offered in its turn.
    bool complete = !force;
    for (const auto& stage : stages) {
      if (!stage.optional && !stored.contains(stage.stage_id)) complete = false;
    }
    auto id = ids::random_uuid_hex();
    if (!id) throw InvariantFailure("capture session ids need random bytes: " + id.error().message());
    // The run is copied, not moved, because stages still refers into its plan.
    session =
        std::make_shared<CaptureSession>(std::move(*id), store_, run, std::move(guard), topics_, interaction);
    {
      auto state = session->lock_state();
      for (std::size_t k = 0; k < stages.size(); ++k) {
        CaptureSessionStage& stage = state->stages[k];
        if (const auto entry = stored.find(stages[k].stage_id); entry != stored.end()) {
          stage.frames = entry->second.frames;
          stage.origin = CaptureStageOrigin::Reused;
          stage.state = CaptureStageState::Completed;
        } else if (stages[k].optional && complete) {
          stage.state = CaptureStageState::Skipped;
        }
      }
      // With no stage left pending this already saves the set, still under the coordinator lock.
      session->advance(*state);
    }
    (*sessions)[source] = session;
  }
  return session;
}

void CaptureSessionCoordinator::submit_frame(std::string_view source, const json::Value& payload,
                                             double timestamp) {
  const auto session = find(source);
  if (!session) return;
  const auto operation = session->lock_operation();
  CaptureSessionSnapshot snapshot;
  {
    auto state = session->lock_state();
    // The phase is checked again under the state lock, since a cancel or retry may have come in
    // after the lookup.
    if (state->phase != CaptureSessionPhase::Collecting || state->run->source != source || !state->current)
      return;
    const std::size_t current = *state->current;
    CaptureSessionStage& stage = state->stages[current];
    stage.frames.push_back({payload, timestamp});
    // With a required count of 2 the first frame leaves the stage collecting and the second
    // completes it and opens the next.
    if (stage.frames.size() >= state->run->plan.stages[current].required_sample_count) {
      stage.state = CaptureStageState::Completed;
      session->advance(*state);
    }
    snapshot = CaptureSessionSnapshot::build(session->session_id(), *state);
  }
  session->commit(snapshot);
}

void CaptureSessionCoordinator::cancel_source(std::string_view source) {
  const auto session = find(source);
  if (!session) return;
  // The temporary state guard ends with this statement; cancel takes the operation lock and then
  // the state lock itself.
  const bool same = session->lock_state()->run->source == source;
  if (same) (void)session->cancel();
}

}  // namespace movra::algorithms
