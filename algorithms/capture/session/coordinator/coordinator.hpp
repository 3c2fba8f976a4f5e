#pragma once
// The capture sessions of one SDK instance. Sessions are held weakly: one
// that nobody else holds is gone and no longer blocks a new start.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/capture/session/session.hpp"

namespace movra::algorithms {

// How automatic calibration starts a capture: its own force flag, the guard
// of the generation it runs under, and who answers the session's prompts.
// Such a start publishes nothing: the orchestrator publishes once the
// session is its own.
struct AutomaticCaptureOptions {
  bool force = false;
  SourceGenerationGuard guard;
  CalibrationInteractionMode interaction = CalibrationInteractionMode::AutoTerminal;
};

class CaptureSessionCoordinator {
 public:
  CaptureSessionCoordinator(CaptureStore store, std::shared_ptr<CaptureProgressSink> topics)
      : store_(std::move(store)), topics_(std::move(topics)) {}

  // Starts the source's session: refused while another one of the source is
  // live (capture_conflict); stages reused from the store unless forced (a
  // store failure is persistence); the first advance under the coordinator
  // lock; published after it when `publish`.
  [[nodiscard]] std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> start(
      std::shared_ptr<const PreparedCaptureRun> run, bool force, std::optional<SourceGenerationGuard> guard,
      bool publish);
  // Automatic calibration's start: as above with the options' force and
  // guard, no publication, the session carrying the interaction mode.
  [[nodiscard]] std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> start(
      std::shared_ptr<const PreparedCaptureRun> run, AutomaticCaptureOptions options);
  // Adds a copy of the frame to the source's collecting stage, if any (no
  // copy is made while none collects); only the lookup runs under the
  // coordinator lock.
  void submit_frame(std::string_view source, const json::Value& payload, double timestamp);
  // Cancels the source's session, if any; a terminal one is left alone.
  void cancel_source(std::string_view source);

 private:
  [[nodiscard]] std::shared_ptr<CaptureSession> find(std::string_view source);
  [[nodiscard]] std::expected<std::shared_ptr<CaptureSession>, CaptureSessionError> start_session(
      std::shared_ptr<const PreparedCaptureRun> run, bool force, std::optional<SourceGenerationGuard> guard,
      std::optional<CalibrationInteractionMode> interaction);

  CaptureStore store_;
  platform::Mutex<std::map<std::string, std::weak_ptr<CaptureSession>, std::less<>>> sessions_;
  std::shared_ptr<CaptureProgressSink> topics_;
};

}  // namespace movra::algorithms
