// Exact bytes of the progress view, written into a recording stream.
#include "terminal/render/render.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/stderr_pipe.hpp"

namespace movra::terminal {
namespace {

using algorithms::CalibrationJobProgress;
using algorithms::CalibrationJobState;
using algorithms::CalibrationProgress;
using algorithms::CaptureSessionState;
using algorithms::CaptureStageOrigin;
using algorithms::CaptureStageProgress;
using algorithms::CaptureStageState;
using platform::testing::RecordingConsole;

// Most tests draw for this one source, and its text appears in the expected headers and lines.
const std::string kSource = "glove.a.left";
const std::string kOther = "glove.b.right";

// The defaults describe a newly captured, required stage at 0 of 3 with request "r1", so a test
// spells out only what differs. The parameter order is not that of create(), and value() throws if
// create() refuses the combination.
CaptureStageProgress stage(CaptureStageState state, std::uint64_t collected = 0, std::uint64_t required = 3,
                           bool optional = false, CaptureStageOrigin origin = CaptureStageOrigin::NewCapture,
                           std::optional<std::string> request = "r1") {
  return CaptureStageProgress::create("open", "Open the hand", optional, state, origin, collected, required,
                                      std::move(request))
      .value();
}

// Wraps a stage in a running capture session, the form render_collection_start takes.
algorithms::CaptureProgress progress(const std::string& source, const std::string& session,
                                     CaptureStageProgress at) {
  return algorithms::CaptureProgress::create(session, CaptureSessionState::Running, std::nullopt, source,
                                             "left", "op", std::move(at))
      .value();
}

algorithms::ProgressRoute route(const std::string& source) {
  return {SourceId::create(source).value(), TargetId::parse("hand.~.left").value()};
}

// Session and state vary, while source and target stay fixed and match route(kSource).
CalibrationProgress calibration(const std::string& session, CalibrationJobState state) {
  return CalibrationProgress{
      session, kSource,
      CalibrationJobProgress{TargetId::parse("hand.~.left").value(), "pkg", "1", state, std::nullopt}};
}

class RenderTest : public ::testing::Test {
 protected:
  // Clears what it returns, so each expectation covers just the bytes written since the last
  // take(). Bytes left untaken would turn up in the next one.
  std::string take() {
    std::string all = stream_.bytes();
    stream_.clear();
    return all;
  }
  // Registers kSource's capture session "s1" with a live pending update.
  void register_session(TerminalRenderer& renderer, const std::string& session = "s1") {
    // The last argument marks the update as live. A pending stage writes no bytes, so callers need
    // no take() after registering.
    render_capture_progress(renderer, out_, kSource, session, CaptureSessionState::Running,
                            stage(CaptureStageState::Pending), true);
  }

  RecordingConsole stream_{RecordingConsole::Options{.terminal = true}};
  std::optional<std::string> error_;
  // Works on the two members above, so it is declared after them. Write failures show up in
  // error_.
  TerminalOutput out_{stream_, error_};
};

TEST_F(RenderTest, BarsWithAndWithoutColour) {
  struct Case {
    bool color;
    std::uint64_t collected;
    std::uint64_t required;
    bool final;
    std::string expected;
  };
  // The bar has 20 cells: 1 of 3 is 6.67 cells and draws 7. A required count of 0 is shown as 1,
  // and a collected count above the required one is cut to it, so 7/0 becomes 1/1 and 5/3 becomes
  // 3/3. The last case would overflow 64 bits if the count were simply multiplied by 20; its bar
  // rounds to full while the label keeps the exact numbers.
  const std::vector<Case> cases = {
      {false, 1, 3, false, "\r[#######             ] 1/3"},
      {true, 1, 3, false, "\r\x1b[2K[#######             ] 1/3"},
      {false, 0, 0, false, "\r[                    ] 0/1"},
      {false, 7, 0, false, "\r[####################] 1/1"},
      {false, 5, 3, true, "\r[####################] 3/3\n\n"},
      {false, UINT64_MAX - 1, UINT64_MAX, false,
       "\r[####################] 18446744073709551614/18446744073709551615"},
  };
  for (const Case& c : cases) {
    TerminalRenderer renderer(false, c.color);
    render_progress_bar(renderer, out_, kSource, c.collected, c.required, c.final);
    // Escape code, bar and closing line feeds go out in a single write. The count starts afresh
    // each round because take() cleared the stream.
    EXPECT_EQ(stream_.write_calls(), 1u);
    EXPECT_EQ(take(), c.expected);
    // An unfinished bar leaves the cursor on its line and the renderer remembers whose it is; a
    // final bar closes the line itself.
    EXPECT_EQ(renderer.live_line(), c.final ? std::nullopt : std::optional<std::string>(kSource));
    renderer.end_live_line(out_);
    // Closing an open line erases the bar with colour and leaves it standing without. After a
    // final bar there is nothing to close.
    EXPECT_EQ(take(), c.final ? "" : (c.color ? "\r\x1b[2K\n" : "\r\n"));
  }
}

TEST_F(RenderTest, PromptsAndReusedStages) {
  struct Case {
    bool inline_prompts;
    bool optional;
    std::string suffix;
  };
  // The first flag decides whether the cursor stays behind the prompt or moves to a new line; the
  // second chooses between a yes/no question and the Enter prompt. These updates are replayed, not
  // live, and still print in full.
  for (const Case& c : std::vector<Case>{{true, true, " [y/n] "},
                                         {false, true, " [y/n]\n"},
                                         {true, false, "\nPress Enter to begin..."},
                                         {false, false, "\nPress Enter to begin...\n"}}) {
    TerminalRenderer renderer(c.inline_prompts, false);
    render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running,
                            stage(CaptureStageState::AwaitingConfirmation, 0, 3, c.optional), false);
    EXPECT_EQ(take(), "[Capture] glove.a.left\nopen: Open the hand" + c.suffix);
  }
  TerminalRenderer renderer(true, false);
  register_session(renderer);
  // A reused stage was never collected here, so it gets one summary line and no bar.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running,
                          stage(CaptureStageState::Completed, 10, 10, false, CaptureStageOrigin::Reused),
                          true);
  EXPECT_EQ(take(), "[Capture] glove.a.left open reused (10/10)\n");
}

TEST_F(RenderTest, CollectingDrawsOnlyTheRecordedStage) {
  TerminalRenderer renderer(true, false);
  const auto collecting = stage(CaptureStageState::Collecting, 1, 3);
  // Replayed for a session never registered: nothing.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running, collecting, false);
  // Live: the session is registered, but no bar before the stage starts.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running, collecting, true);
  EXPECT_EQ(take(), "");
  // The stage passed in already counts 1, yet the first bar starts at 0/3. This call records the
  // stage, which lets the same update below draw.
  render_collection_start(renderer, out_, progress(kSource, "s1", collecting));
  EXPECT_EQ(take(), "\r[                    ] 0/3");
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running, collecting, true);
  EXPECT_EQ(take(), "\r[#######             ] 1/3");
  // Another request id is another stage.
  render_capture_progress(
      renderer, out_, kSource, "s1", CaptureSessionState::Running,
      stage(CaptureStageState::Collecting, 2, 3, false, CaptureStageOrigin::NewCapture, "r2"), true);
  EXPECT_EQ(take(), "");
  // The request is "r1" again, so this completes the recorded stage: the bar is drawn full, its
  // line closed and the stage forgotten.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running,
                          stage(CaptureStageState::Completed, 3, 3), true);
  EXPECT_EQ(take(), "\r[####################] 3/3\n\n");
  EXPECT_EQ(renderer.live_line(), std::nullopt);
  EXPECT_FALSE(renderer.is_current_stage(kSource, "s1", collecting));
}

TEST_F(RenderTest, ShortCompletionAndANewSessionCloseTheBar) {
  TerminalRenderer renderer(true, false);
  const auto collecting = stage(CaptureStageState::Collecting, 1, 3);
  register_session(renderer);
  render_collection_start(renderer, out_, progress(kSource, "s1", collecting));
  // Completed with 2 of 3 draws no full bar, which would claim samples that never came. The open
  // line is just ended, leaving 0/3 as the last bar.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Running,
                          stage(CaptureStageState::Completed, 2, 3), true);
  EXPECT_EQ(take(), "\r[                    ] 0/3\r\n");

  render_collection_start(renderer, out_, progress(kSource, "s1", collecting));
  // Drops the new bar's bytes, so the next expectation sees only what registering "s2" writes.
  take();
  // A new session on the same source replaces "s1": its open bar is closed and its recorded stage
  // forgotten, so a late "s1" update cannot draw over the new session.
  register_session(renderer, "s2");
  EXPECT_EQ(take(), "\r\n");
  EXPECT_FALSE(renderer.is_current_stage(kSource, "s1", collecting));
}

TEST_F(RenderTest, CalibrationLinesFollowTheFirstSessionOfASource) {
  TerminalRenderer renderer(true, false);
  const auto hand = route(kSource);
  // No capture session registered for the source: nothing.
  render_calibration_progress(renderer, out_, hand, calibration("c1", CalibrationJobState::Running), true);
  EXPECT_EQ(take(), "");
  register_session(renderer);
  // The first calibration session seen after registering, "c1", is pinned to the source, even from
  // a replayed update. The "c2" update that follows is therefore dropped, although it is live.
  render_calibration_progress(renderer, out_, hand, calibration("c1", CalibrationJobState::Pending), false);
  render_calibration_progress(renderer, out_, hand, calibration("c2", CalibrationJobState::Running), true);
  render_calibration_progress(renderer, out_, hand, calibration("c1", CalibrationJobState::Completed), false);
  // The same completed state arrives again, this time as a job view. The two calls together give
  // one "completed" line.
  render_calibration_progress(
      renderer, out_, hand,
      CalibrationJobView::from_progress(calibration("c1", CalibrationJobState::Completed)), true);
  EXPECT_EQ(take(),
            "[Calibration] glove.a.left -> hand.~.left pending\n"
            "[Calibration] glove.a.left -> hand.~.left completed\n");
  // A cancelled capture session forgets the pinned calibration session.
  render_capture_progress(renderer, out_, kSource, "s1", CaptureSessionState::Cancelled,
                          stage(CaptureStageState::Pending), true);
  register_session(renderer, "s3");
  // "c2" was ignored above and prints now, which shows that the pin on "c1" is gone.
  render_calibration_progress(renderer, out_, hand, calibration("c2", CalibrationJobState::Running), true);
  EXPECT_EQ(take(), "[Calibration] glove.a.left -> hand.~.left running\n");
}

TEST_F(RenderTest, AFailingStreamKeepsItsFirstErrorAndTheStateMovesOn) {
  TerminalRenderer renderer(true, true);
  // From here on each write fails, but the renderer must still track the line as if the bytes had
  // arrived.
  stream_.fail_writes();
  render_progress_bar(renderer, out_, kSource, 1, 3, false);
  EXPECT_EQ(error_, "failed to write to standard error");
  EXPECT_EQ(renderer.live_line(), kSource);
  // A different text is planted because a second failure would produce the same message, and an
  // overwrite would then go unnoticed.
  error_ = "the first";
  renderer.end_live_line(out_);
  EXPECT_EQ(error_, "the first");
  EXPECT_EQ(renderer.live_line(), std::nullopt);
  // The bar's line was closed as if written: nothing more to close.
  renderer.end_live_line(out_);
  // One write for the bar and one for the first close; the second close tries none.
  EXPECT_EQ(stream_.write_calls(), 2u);
}

TEST(RenderOutput, KeepsTheOperatingSystemsTextOfAFailedWrite) {
  // Standard error on a device that is always full: every write fails with
  // ENOSPC, and the first output error says so in the system's words.
  std::optional<std::string> first_error;
  {
    // Declared first in the block, so it is destroyed last, after the stream and the renderer that
    // write to it.
    const platform::testing::StderrToFile full("/dev/full");
    auto stream = platform::standard_error_console();
    TerminalOutput out{*stream, first_error};
    TerminalRenderer renderer(false, true);
    render_progress_bar(renderer, out, kSource, 1, 3, false);
    // A second failing write, which must leave the first error in place.
    write_terminal(out, "a later line\n");
  }
  // Compared with the platform's own text for ENOSPC, so the test does not depend on the system's
  // wording.
  EXPECT_EQ(first_error, platform::os_error_text(ENOSPC));
}

}  // namespace
}  // namespace movra::terminal
