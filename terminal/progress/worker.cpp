// The body of the thread "movra-terminal-progress": draws the retained
// progress, then per pass takes one handed-over value and draws it, or, with
// nothing to draw, serves the first open capture prompt from the console.
// Once the console's input has ended (or fails) it can never answer: the
// prompt then open is cancelled, the operator told so once, and no further
// prompt is drawn or cancelled in the run, so an input at its end (/dev/null,
// a file, a closed pipe) does not cancel capture after capture. The next
// capture that awaits an answer (after a reconnection, say) is handed over
// to the application instead of waiting unseen for the rest of the run.

#include "terminal/progress/worker.hpp"

#include <set>
#include <tuple>

#include "core/text/ascii_case.hpp"
#include "core/text/whitespace.hpp"
#include "terminal/render/render.hpp"

namespace movra::terminal {

namespace {

using algorithms::CaptureProgress;
using algorithms::CaptureSessionState;
using algorithms::CaptureStageState;

// (source, session id, request id) of a prompt an action was sent for.
using PromptKey = std::tuple<std::string, std::string, std::string>;

std::string answer_of(std::string_view line) { return text::ascii_lower(trim_unicode_whitespace(line)); }

void forget_answers(std::set<PromptKey>& answered, const std::string& source,
                    const std::string* keep_session) {
  for (auto it = answered.begin(); it != answered.end();) {
    const bool same_source = std::get<0>(*it) == source;
    if (same_source && (keep_session == nullptr || std::get<1>(*it) != *keep_session)) {
      it = answered.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

TerminalWorkerReport run_terminal_worker(TerminalWorkerInput input) {
  TerminalRenderer renderer(input.interactive_input, input.color);
  TerminalWorkerReport report;
  TerminalOutput out{*input.output, report.first_output_error};
  std::set<PromptKey> answered;
  // The console's input has ended or failed: nothing is prompted any more.
  bool input_ended = false;

  std::unordered_map<SourceId, CaptureProgress> table;
  RouteMap<algorithms::CalibrationProgress> initial_calibration;
  {
    auto slot = input.shared->lock();
    table = slot->initial_capture;
    initial_calibration = slot->initial_calibration;
  }
  for (const SourceId& source : input.sources) {
    if (const auto found = table.find(source); found != table.end()) {
      const CaptureProgress& p = found->second;
      render_capture_progress(renderer, out, source.text(), p.session_id(), p.session_state(), p.stage(),
                              false);
    }
  }
  for (const Route& route : input.routes) {
    if (const auto found = initial_calibration.find(route); found != initial_calibration.end())
      render_calibration_progress(renderer, out, route, found->second, false);
  }

  for (;;) {
    std::optional<ProgressUpdate> taken;
    bool stop = false;
    {
      auto slot = input.shared->lock();
      taken = std::exchange(slot->pending, std::nullopt);
      stop = slot->stop_requested;
    }
    if (taken) input.shared->wake_all();
    if (stop || input.cancelled->load(std::memory_order_acquire)) break;

    if (taken) {
      if (auto* capture = std::get_if<ProgressUpdate::Capture>(&taken->value)) {
        CaptureProgress& p = capture->progress;
        forget_answers(answered, p.source(), &p.session_id());
        if (p.session_state() != CaptureSessionState::Running) forget_answers(answered, p.source(), nullptr);
        // A prompt nobody can answer is not drawn.
        if (!input_ended || p.stage().state() != CaptureStageState::AwaitingConfirmation) {
          render_capture_progress(renderer, out, p.source(), p.session_id(), p.session_state(), p.stage(),
                                  true);
        }
        auto source = SourceId::create(p.source());
        if (source) table.insert_or_assign(std::move(*source), std::move(p));
      } else {
        auto& calibration = std::get<ProgressUpdate::Calibration>(taken->value);
        render_calibration_progress(renderer, out, calibration.route, calibration.progress, true);
      }
      continue;
    }

    // Nothing to draw: the first source, in list order, awaiting confirmation.
    const SourceId* prompting = nullptr;
    const CaptureProgress* awaiting = nullptr;
    for (const SourceId& source : input.sources) {
      const auto found = table.find(source);
      if (found == table.end()) continue;
      const CaptureProgress& p = found->second;
      if (p.session_state() == CaptureSessionState::Running &&
          p.stage().state() == CaptureStageState::AwaitingConfirmation) {
        prompting = &source;
        awaiting = &p;
        break;
      }
    }
    if (prompting == nullptr || !awaiting->stage().request_id()) {
      input.shared->wait_for_update(*input.cancelled);
      continue;
    }
    const std::string& request = *awaiting->stage().request_id();
    PromptKey key{prompting->text(), awaiting->session_id(), request};
    if (answered.contains(key)) {
      input.shared->wait_for_update(*input.cancelled);
      continue;
    }
    if (input_ended) {
      // Not when the input ended: the capture cancelled then may still look
      // awaiting to the announcer, which would tell of a capture already
      // gone. A prompt nobody answered comes only after that cancellation.
      if (input.hand_over) std::exchange(input.hand_over, {})();
      input.shared->wait_for_update(*input.cancelled);
      continue;
    }
    const ConsolePoll poll = input.reader.poll_line();
    if (poll.kind == ConsolePoll::Kind::NothingYet) {
      input.shared->wait_for_update(*input.cancelled);
      continue;
    }
    if (poll.kind == ConsolePoll::Kind::EndOfInput || poll.kind == ConsolePoll::Kind::Error) {
      if (!input.control->cancel(*prompting, request)) ++report.failed_actions;
      answered.insert(std::move(key));
      input_ended = true;
      renderer.end_live_line(out);
      write_terminal(out, std::string(kConsoleInputEndedText));
      continue;
    }
    bool skip = false;
    if (awaiting->stage().optional()) {
      const std::string answer = answer_of(poll.text);
      if (answer == "n") {
        skip = true;
      } else if (answer != "y") {
        continue;  // not an answer: the same prompt is read again
      }
    }
    const auto done =
        skip ? input.control->skip(*prompting, request) : input.control->confirm(*prompting, request);
    if (!done) {
      ++report.failed_actions;
      continue;
    }
    if (skip) {
      renderer.end_live_line(out);
    } else {
      render_collection_start(renderer, out, *awaiting);
    }
    answered.insert(std::move(key));
  }
  renderer.end_live_line(out);
  return report;
}

}  // namespace movra::terminal
