// The progress view's drawing rules.
#include "terminal/render/render.hpp"

#include <algorithm>
#include <utility>

#include "core/text/debug_quote.hpp"

namespace movra::terminal {
namespace {

// Turns progress values into prompts, status lines and a bar that is redrawn in place, and uses
// the renderer's per-source tables to decide whether a value is drawn at all. A capture value
// first settles which session its source shows; a confirmed stage is then recorded by
// render_collection_start, and only that stage may move or finish the bar. Calibration lines
// depend on the same session table. At most one bar is open at a time, so whatever writes
// elsewhere closes it first.
constexpr std::uint64_t kBarCells = 20;
// ESC[2K clears the line but leaves the cursor where it is, so the carriage return is needed to
// start again at the first column.
constexpr std::string_view kEraseLine = "\r\x1b[2K";
// 20 times a count near 2^64 does not fit in 64 bits.
__extension__ using Wide = unsigned __int128;

}  // namespace

// Sources, stage ids, prompts and target names come from the configuration
// and from packages: each is drawn through debug_escaped, so none of them can
// move the cursor, clear the screen or retitle the window; the renderer's own
// escapes are written around them.

void write_terminal(TerminalOutput& out, std::string_view text) {
  // The stream writes straight to the descriptor: nothing to flush.
  auto written = out.stream.write_with_reason(text, {});
  if (!written && !out.first_error) out.first_error = std::move(written.error());
}

void TerminalRenderer::end_live_line(TerminalOutput& out) {
  if (!live_line_open_) return;
  write_terminal(out, color_ ? "\r\x1b[2K\n" : "\r\n");
  // The flag and the owner of the bar change together, here and in render_progress_bar; the two
  // helpers below look at the owner only.
  live_line_open_ = false;
  live_line_.reset();
}

void TerminalRenderer::end_live_line_of(TerminalOutput& out, std::string_view source) {
  if (live_line_ && *live_line_ == source) end_live_line(out);
}

// Needed before a bar is drawn for this source: the bar starts with a carriage return and would
// otherwise overwrite the other source's line.
void TerminalRenderer::end_live_line_of_other(TerminalOutput& out, std::string_view source) {
  if (live_line_ && *live_line_ != source) end_live_line(out);
}

// Without its session entry the source also gets no calibration lines, until a capture value
// enters a session for it again.
void TerminalRenderer::forget_source(TerminalOutput& out, const std::string& source) {
  stages_.erase(source);
  sessions_.erase(source);
  calibrations_.erase(source);
  end_live_line_of(out, source);
}

bool TerminalRenderer::is_current_stage(std::string_view source, std::string_view session_id,
                                        const algorithms::CaptureStageProgress& stage) const {
  const auto found = stages_.find(std::string(source));
  // There is an entry only after render_collection_start, so samples for a stage not confirmed
  // here match nothing.
  if (found == stages_.end() || !stage.request_id()) return false;
  const StageEntry& entry = found->second;
  return entry.session_id == session_id && entry.stage_id == stage.stage_id() &&
         entry.request_id == *stage.request_id();
}

void render_progress_bar(TerminalRenderer& renderer, TerminalOutput& out, std::string_view source,
                         std::uint64_t collected, std::uint64_t required, bool final) {
  // Keeps the division below defined; a requirement of 0 is drawn as 0/1 or 1/1.
  const std::uint64_t total = required == 0 ? 1 : required;
  // The cap keeps filled at 20 or less, so the subtraction for the blank cells cannot wrap around.
  const std::uint64_t count = std::min(collected, total);
  const auto wide = static_cast<Wide>(kBarCells) * count;
  // Rounds up, so the first sample already shows: 1 of 3 gives (20 + 2) / 3 = 7 cells, 2 of 3
  // gives 14, 3 of 3 gives 20, and 1 of 1000 still gives 1.
  const auto filled = static_cast<std::uint64_t>((wide + total - 1) / total);
  std::string text(renderer.color_ ? kEraseLine : std::string_view("\r"));
  text.push_back('[');
  text.append(filled, '#');
  text.append(kBarCells - filled, ' ');
  text.append("] ");
  text.append(std::to_string(count));
  text.push_back('/');
  text.append(std::to_string(total));
  // The first line feed ends the bar's line, the second leaves a blank line after it.
  if (final) text.append("\n\n");
  write_terminal(out, text);
  renderer.live_line_open_ = !final;
  if (final) {
    renderer.live_line_.reset();
  } else {
    renderer.live_line_ = std::string(source);
  }
}

void render_collection_start(TerminalRenderer& renderer, TerminalOutput& out,
                             const algorithms::CaptureProgress& progress) {
  const algorithms::CaptureStageProgress& stage = progress.stage();
  // Replaces any earlier stage of the source. The required count kept here is the one the
  // completed bar is later measured against.
  renderer.stages_[progress.source()] =
      TerminalRenderer::StageEntry{progress.session_id(), stage.stage_id(), stage.request_id().value_or(""),
                                   stage.required_sample_count()};
  renderer.end_live_line_of_other(out, progress.source());
  render_progress_bar(renderer, out, progress.source(), 0, stage.required_sample_count(), false);
}

void render_capture_progress(TerminalRenderer& renderer, TerminalOutput& out, std::string_view source_view,
                             std::string_view session_id, algorithms::CaptureSessionState session_state,
                             const algorithms::CaptureStageProgress& stage, bool live_update) {
  using algorithms::CaptureStageState;
  const std::string source(source_view);
  // In the replay only an open prompt may introduce a session. Any other state of a session not
  // yet shown returns here and leaves no trace in the tables.
  if (!live_update && stage.state() != CaptureStageState::AwaitingConfirmation) {
    const auto found = renderer.sessions_.find(source);
    if (found == renderer.sessions_.end() || found->second != session_id) return;
  } else {
    auto [entry, inserted] = renderer.sessions_.try_emplace(source, session_id);
    // A new session makes the old stage and calibration session void. Dropping the latter lets the
    // new capture's calibration be drawn, which would otherwise be taken for a foreign one.
    if (!inserted && entry->second != session_id) {
      entry->second = std::string(session_id);
      renderer.calibrations_.erase(source);
      renderer.stages_.erase(source);
      renderer.end_live_line_of(out, source);
    }
  }

  switch (stage.state()) {
    case CaptureStageState::Pending:
      break;
    case CaptureStageState::AwaitingConfirmation: {
      // The prompt takes several lines, so a bar of any source is closed, not just this one's.
      renderer.end_live_line(out);
      std::string text = "[Capture] " + debug_escaped(source) + "\n" + debug_escaped(stage.stage_id()) +
                         ": " + debug_escaped(stage.prompt());
      if (stage.optional()) {
        // With inline prompts the cursor stays behind the text for the typed answer; otherwise the
        // line is finished.
        text.append(renderer.inline_prompts_ ? " [y/n] " : " [y/n]\n");
      } else {
        text.append(renderer.inline_prompts_ ? "\nPress Enter to begin..." : "\nPress Enter to begin...\n");
      }
      write_terminal(out, text);
      break;
    }
    case CaptureStageState::Collecting:
      if (renderer.is_current_stage(source, session_id, stage)) {
        renderer.end_live_line_of_other(out, source);
        render_progress_bar(renderer, out, source, stage.collected_sample_count(),
                            stage.required_sample_count(), false);
      }
      break;
    case CaptureStageState::Completed:
      if (stage.origin() == algorithms::CaptureStageOrigin::Reused) {
        renderer.end_live_line(out);
        write_terminal(out, "[Capture] " + debug_escaped(source) + " " + debug_escaped(stage.stage_id()) +
                                " reused (" + std::to_string(stage.collected_sample_count()) + "/" +
                                std::to_string(stage.required_sample_count()) + ")\n");
      } else {
        const auto found = renderer.stages_.find(source);
        // Without a recorded stage the count is 0, which fails the test for at least 1 below, so
        // no full bar is drawn.
        const std::uint64_t required = found == renderer.stages_.end() ? 0 : found->second.required;
        if (renderer.is_current_stage(source, session_id, stage) && required >= 1 &&
            stage.collected_sample_count() >= required) {
          renderer.end_live_line_of_other(out, source);
          // Passes the required count twice, so 5 samples for a required 3 end as a full bar
          // reading 3/3.
          render_progress_bar(renderer, out, source, required, required, true);
        } else {
          renderer.end_live_line_of(out, source);
        }
      }
      // A repeated Completed finds no entry and cannot draw the final bar again.
      renderer.stages_.erase(source);
      break;
    case CaptureStageState::Skipped:
      renderer.end_live_line_of(out, source);
      renderer.stages_.erase(source);
      break;
  }

  // Comes after the switch, so the stage's last state is still drawn from the tables before they
  // are cleared.
  if (session_state == algorithms::CaptureSessionState::Failed ||
      session_state == algorithms::CaptureSessionState::Cancelled) {
    renderer.forget_source(out, source);
  }
}

void render_calibration_progress(TerminalRenderer& renderer, TerminalOutput& out,
                                 const algorithms::ProgressRoute& route, std::string_view session_id,
                                 const algorithms::CalibrationJobProgress& job, bool live_update) {
  using algorithms::CalibrationJobState;
  const CalibrationJobState state = job.state;
  // A job already over when the snapshot is replayed is old news and draws nothing; live, the same
  // states are drawn.
  if (!live_update && (state == CalibrationJobState::Completed || state == CalibrationJobState::Failed ||
                       state == CalibrationJobState::Cancelled)) {
    return;
  }
  const std::string& source = route.source.text();
  if (!renderer.sessions_.contains(source)) return;
  // Kept per source, not per route: the first calibration session seen holds for all routes of the
  // source, until a new capture session or forget_source clears it.
  auto [entry, inserted] = renderer.calibrations_.try_emplace(source, session_id);
  if (!inserted && entry->second != session_id) return;
  renderer.end_live_line(out);
  write_terminal(out, "[Calibration] " + debug_escaped(source) + " -> " + debug_escaped(route.target.text()) +
                          " " + std::string(algorithms::name(state)) + "\n");
}

}  // namespace movra::terminal
