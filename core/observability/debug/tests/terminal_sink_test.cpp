/*
 * Checks how the terminal sink holds back repeated lines per key, colours the level word, and
 * prints the failures that the write-failure helpers report through it. Each sink writes into a
 * RecordingConsole, so the expectations compare exact text, newline included. Where elapsed time
 * matters, a ManualClock starting at 1000.0 is installed for the length of the test and moved by
 * hand, so nothing sleeps.
 */
#include "core/observability/debug/terminal_sink.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/observability/debug/failure.hpp"
#include "core/observability/debug/tests/test_support.hpp"

namespace movra {
namespace {

using debug_test::ManualClock;
using platform::testing::RecordingConsole;

// Ends without a newline because the sink adds one to every line it prints; the comparison appends
// it.
const std::string kFailureLine =
    "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed context=flushing "
    "error=disk full";

TEST(DebugTraceTerminalSink, HoldsBackRepeatsWithinTheWindowAndCountsThem) {
  ManualClock clock;
  const platform::ScopedClockOverride override(clock);
  auto console = std::make_shared<RecordingConsole>();
  const auto sink = DebugTraceTerminalSink::create(1.0, console);
  const DebugTerminalKey key{"info", "c", "s", std::nullopt};

  // Printed at 0.0, held at 0.3 and 0.8, printed with the count at 1.2,
  // which restarts the window; printed plain at 2.3; exactly 1 s later too.
  const std::pair<double, const char*> timeline[] = {{0.0, "l0"}, {0.3, "l1"}, {0.8, "l2"},
                                                     {1.2, "l3"}, {2.3, "l4"}, {3.3, "l5"}};
  for (const auto& [at, text] : timeline) {
    clock.set_monotonic(1000.0 + at);
    // The window runs from the last printed line, not the last attempt: at 1.2 only 0.4 s have
    // passed since l2 was held, but 1.2 s since l0 was printed, so l3 goes out.
    sink.write(key, text);
  }
  // Held lines lose their text and survive only as a number. The count starts over once printed,
  // so l4 carries no suffix.
  EXPECT_EQ(console->writes(), (std::vector<std::string>{"l0\n", "l3 suppressed_count=2\n", "l4\n", "l5\n"}));
}

TEST(DebugTraceTerminalSink, KeysApartAndCopiesShareTheirState) {
  ManualClock clock;
  const platform::ScopedClockOverride override(clock);
  auto console = std::make_shared<RecordingConsole>();
  const auto sink = DebugTraceTerminalSink::create(1.0, console);
  // "held" goes through the copy and must be stopped by the "a" printed through the original.
  const auto copy = sink;
  sink.write({"error", "c", std::nullopt, std::nullopt}, "a");
  copy.write({"error", "c", std::nullopt, std::nullopt}, "held");
  // A third field that is present differs from an absent one, so this key has a window of its own
  // and prints although the clock has not moved.
  copy.write({"error", "c", "", std::nullopt}, "other source");
  copy.write({"warning", "c", std::nullopt, std::nullopt}, "other level");
  // A reading older than the last print counts as no time elapsed.
  clock.set_monotonic(999.0);
  sink.write({"error", "c", std::nullopt, std::nullopt}, "earlier clock");
  EXPECT_EQ(console->writes(), (std::vector<std::string>{"a\n", "other source\n", "other level\n"}));
}

TEST(DebugTraceTerminalSink, ColoursTheLevelWordOnlyOnATerminalWithoutNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied before the environment changes, since the pointer from getenv may not stay valid after
  // unsetenv or setenv.
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("NO_COLOR");

  auto terminal = std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = true});
  DebugTraceTerminalSink::create(1.0, terminal)
      .write({"error", "c", std::nullopt, std::nullopt}, "[movra-sdk][error][system] c: m");
  // Info stays plain even on a terminal, while the error line before it gets escape codes around
  // the level word alone.
  DebugTraceTerminalSink::create(1.0, terminal)
      .write({"info", "c", std::nullopt, std::nullopt}, "[movra-sdk][info][system] c: m");
  auto pipe = std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = false});
  DebugTraceTerminalSink::create(1.0, pipe).write({"error", "c", std::nullopt, std::nullopt},
                                                  "[movra-sdk][error][system] c: m");
  ::setenv("NO_COLOR", "", 1);
  // NO_COLOR is set again by now, so even a terminal gets the plain warning line.
  auto no_color = std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = true});
  DebugTraceTerminalSink::create(1.0, no_color)
      .write({"warning", "c", std::nullopt, std::nullopt}, "[movra-sdk][warning][system] c: m");

  // The environment belongs to the whole process, so later tests must find it as it was. A null
  // pointer means the variable was unset, which is not the same as set to nothing.
  if (saved) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  EXPECT_EQ(terminal->writes(),
            (std::vector<std::string>{"[movra-sdk][\x1b[1;31merror\x1b[0m][system] c: m\n",
                                      "[movra-sdk][info][system] c: m\n"}));
  EXPECT_EQ(pipe->writes(), (std::vector<std::string>{"[movra-sdk][error][system] c: m\n"}));
  EXPECT_EQ(no_color->writes(), (std::vector<std::string>{"[movra-sdk][warning][system] c: m\n"}));
}

TEST(RecordDebugWriteFailure, KeepsTheLatestTextAndPrintsOncePerWindow) {
  ManualClock clock;
  const platform::ScopedClockOverride override(clock);
  auto console = std::make_shared<RecordingConsole>();
  const auto sink = DebugTraceTerminalSink::create(1.0, console);
  std::atomic<bool> write_failed{false};
  platform::Mutex<std::optional<std::string>> last_error;
  const DebugFailureReport report{write_failed, last_error, sink};

  // A type with just a message() is enough here; its text becomes the error part of the line.
  struct DiskError {
    std::string message() const { return "disk full"; }
  };
  record_debug_write_failure(report, "flushing", DiskError{});
  clock.set_monotonic(1000.5);
  // Half a second after the first failure this line is held back, although its context and text
  // differ: neither is part of what the sink compares. The flag and the stored text are updated
  // all the same.
  record_debug_write_failure_text(report, "projection", "bad payload");
  EXPECT_TRUE(write_failed.load());
  EXPECT_EQ(*last_error.lock("test"), "projection: bad payload");
  EXPECT_EQ(console->writes(), (std::vector<std::string>{kFailureLine + "\n"}));

  // Exactly 1.0 s after the printed failure the window is over, and the count of 1 stands for the
  // held projection failure.
  clock.set_monotonic(1001.0);
  record_debug_write_failure_text(report, "summary_finalization", "gone");
  EXPECT_EQ(console->writes().back(),
            "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed "
            "context=summary_finalization error=gone suppressed_count=1\n");
}

TEST(RecordDebugWriteFailure, ControlCharactersInTheTextsStayOnOneLine) {
  auto console = std::make_shared<RecordingConsole>();
  const auto sink = DebugTraceTerminalSink::create(1.0, console);
  report_debug_trace_write_failure(sink, "flushing", "disk\n[movra-sdk][error] forged\x1b[2J");
  EXPECT_EQ(console->writes(),
            (std::vector<std::string>{
                "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed "
                "context=flushing error=disk\\n[movra-sdk][error] forged\\u{1b}[2J\n"}));
}

}  // namespace
}  // namespace movra
