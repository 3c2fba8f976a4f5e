#pragma once
// The terminal renderer: turns capture and calibration progress into lines
// on standard error, remembering per source which capture session and stage
// it shows, so stale or foreign updates draw nothing. Owned by the progress
// worker's thread alone; no lock. Output failures never stop it: the first
// is kept in the output's error slot, and the renderer's state changes as if
// every write had succeeded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "platform/console.hpp"

namespace movra::terminal {

// Where the renderer writes: the stream (standard error) and the worker
// report's first output error.
struct TerminalOutput {
  platform::ConsoleStream& stream;
  std::optional<std::string>& first_error;
};

// Writes `text` in one ConsoleStream::write; a failure's text (the operating
// system's error where there is one) is kept in the slot unless it already
// holds one.
void write_terminal(TerminalOutput& out, std::string_view text);

// The part of a calibration progress value the drawing reads; the route
// carries the source.
struct CalibrationJobView {
  std::string session_id;
  algorithms::CalibrationJobProgress job;

  [[nodiscard]] static CalibrationJobView from_progress(const algorithms::CalibrationProgress& progress) {
    return CalibrationJobView{progress.session_id, progress.job};
  }
};

class TerminalRenderer {
 public:
  // inline_prompts: the answer is typed on the prompt line
  // (is_interactive_input); color: escape sequences may be written.
  TerminalRenderer(bool inline_prompts, bool color) : inline_prompts_(inline_prompts), color_(color) {}

  // Closes an unfinished bar: CR ESC[2K LF with colour (the bar erased), CR
  // LF without. Nothing when no bar is open.
  void end_live_line(TerminalOutput& out);
  // The stage table holds exactly this stage for the source: same session,
  // stage id and request id (a stage without a request id never is).
  [[nodiscard]] bool is_current_stage(std::string_view source, std::string_view session_id,
                                      const algorithms::CaptureStageProgress& stage) const;

  [[nodiscard]] const std::optional<std::string>& live_line() const noexcept { return live_line_; }

 private:
  struct StageEntry {
    std::string session_id;
    std::string stage_id;
    std::string request_id;
    std::uint64_t required = 0;
  };

  friend void render_progress_bar(TerminalRenderer&, TerminalOutput&, std::string_view, std::uint64_t,
                                  std::uint64_t, bool);
  friend void render_collection_start(TerminalRenderer&, TerminalOutput&, const algorithms::CaptureProgress&);
  friend void render_capture_progress(TerminalRenderer&, TerminalOutput&, std::string_view, std::string_view,
                                      algorithms::CaptureSessionState,
                                      const algorithms::CaptureStageProgress&, bool);
  friend void render_calibration_progress(TerminalRenderer&, TerminalOutput&,
                                          const algorithms::ProgressRoute&, std::string_view,
                                          const algorithms::CalibrationJobProgress&, bool);

  void end_live_line_of(TerminalOutput& out, std::string_view source);
  void end_live_line_of_other(TerminalOutput& out, std::string_view source);
  void forget_source(TerminalOutput& out, const std::string& source);

  std::optional<std::string> live_line_;
  std::unordered_map<std::string, StageEntry> stages_;
  std::unordered_map<std::string, std::string> sessions_;
  std::unordered_map<std::string, std::string> calibrations_;
  bool inline_prompts_;
  bool color_;
  bool live_line_open_ = false;
};

// One bar of 20 cells: ceil(20 * collected / required) filled, required 0
// drawn as 1 and collected capped at required; a final bar ends LF LF and
// leaves no live line. It does not close another source's bar.
void render_progress_bar(TerminalRenderer& renderer, TerminalOutput& out, std::string_view source,
                         std::uint64_t collected, std::uint64_t required, bool final);
// After the operator confirmed a stage: records it and draws its empty bar.
void render_collection_start(TerminalRenderer& renderer, TerminalOutput& out,
                             const algorithms::CaptureProgress& progress);
// live_update is false while the retained snapshot is replayed.
void render_capture_progress(TerminalRenderer& renderer, TerminalOutput& out, std::string_view source,
                             std::string_view session_id, algorithms::CaptureSessionState session_state,
                             const algorithms::CaptureStageProgress& stage, bool live_update);
void render_calibration_progress(TerminalRenderer& renderer, TerminalOutput& out,
                                 const algorithms::ProgressRoute& route, std::string_view session_id,
                                 const algorithms::CalibrationJobProgress& job, bool live_update);
inline void render_calibration_progress(TerminalRenderer& renderer, TerminalOutput& out,
                                        const algorithms::ProgressRoute& route,
                                        const algorithms::CalibrationProgress& progress, bool live_update) {
  render_calibration_progress(renderer, out, route, progress.session_id, progress.job, live_update);
}
inline void render_calibration_progress(TerminalRenderer& renderer, TerminalOutput& out,
                                        const algorithms::ProgressRoute& route,
                                        const CalibrationJobView& view, bool live_update) {
  render_calibration_progress(renderer, out, route, view.session_id, view.job, live_update);
}

}  // namespace movra::terminal
