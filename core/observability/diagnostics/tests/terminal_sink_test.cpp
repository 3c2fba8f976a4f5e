/*
 * Checks how diagnostic events turn into single terminal lines: their layout, the escaping of
 * control characters, the holding back of repeats, the colouring of the level word and the notices
 * that replace failed output. Events are wrapped in a topic sample and handed to a sink, and a
 * recording console keeps each finished write for comparison. The clock and NO_COLOR are
 * process-wide state, so tests that depend on them set them through scoped objects that put the
 * old state back. The last group uses the process's real standard error, pointed at a pipe or a
 * pseudo terminal.
 */
#include "core/observability/diagnostics/terminal_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/observability/diagnostics/tests/test_support.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/pseudo_terminal.hpp"
#include "platform/testing/stderr_pipe.hpp"

namespace movra {
namespace {

using platform::testing::RecordingConsole;
using test::ManualClock;
using test::ScopedEnv;

SharedTopicSample<DiagnosticEvent> sample_of(DiagnosticEvent event) {
  // The order of the initialisers matters: source_time is read before the event is moved into
  // value, and a braced list is evaluated from first to last. Taking the event by value leaves the
  // caller's copy intact for a second print.
  return std::make_shared<const TopicSample<DiagnosticEvent>>(TopicSample<DiagnosticEvent>{
      .source_time = event.source_time,
      .key = std::make_shared<const std::string>("diagnostics/events"),
      .value = std::make_shared<const DiagnosticEvent>(std::move(event)),
      .observed_at = 0.0,
      .observation_sequence = 1,
      .topic_sequence = 1,
  });
}

// An absent source or target stays nullopt, which is not the same as an empty string: the
// suppression key tells the two apart. The event's source_time is left at its default, so the
// suppression windows depend on the clock alone.
DiagnosticEvent console_event(DiagnosticLevel level, std::string code, std::string message,
                              std::optional<std::string> source = std::nullopt,
                              std::optional<std::string> target = std::nullopt, json::Object fields = {}) {
  DiagnosticEvent event;
  event.level = level;
  event.code = std::move(code);
  event.message = std::move(message);
  event.source = std::move(source);
  event.target = std::move(target);
  event.fields = std::move(fields);
  return event;
}

// console must stay declared above sink: members are initialised in declaration order, and the
// sink is created from the console pointer. Each fixture starts with no suppression records of its
// own.
struct ConsoleFixture {
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  TerminalDiagnosticSink sink = TerminalDiagnosticSink::create(kTerminalSuppressionWindow, console);

  void print(const DiagnosticEvent& event) { format_diagnostic_terminal_line(sink, sample_of(event)); }
  // One entry per successful write, line feed included. A write that was told to fail or throw
  // leaves no entry.
  std::vector<std::string> lines() { return console->writes(); }
};

// --- Line format -------------------------------------------------------------

struct LineCase {
  const char* name;
  DiagnosticEvent event;
  // The complete write, with the line feed that the sink adds at the end.
  std::string expected;
};

TEST(DiagnosticTerminalLine, FormatsEventsAsOneLine) {
  // The layout is [movra-sdk][level][source] code: message, then one " key=value" per field.
  // Fields {"b", 2} and {"a", "x y"} come out as "a=x y b=2", sorted and without quotes. A null
  // field keeps its key and equals sign but has no text after it.
  const std::vector<LineCase> cases = {
      {"fields in key order, string unquoted",
       console_event(DiagnosticLevel::Info, "c", "m", "s", std::nullopt,
                     json::Object{{"b", 2}, {"a", "x y"}}),
       "[movra-sdk][info][s] c: m a=x y b=2\n"},
      {"no source", console_event(DiagnosticLevel::Warning, "w", "msg"), "[movra-sdk][warning][-] w: msg\n"},
      {"target but no source shows the dash",
       console_event(DiagnosticLevel::Error, "e", "msg", std::nullopt, "left"),
       "[movra-sdk][error][-] e: msg\n"},
      {"target never shown", console_event(DiagnosticLevel::Debug, "d", "msg", "glove", "right"),
       "[movra-sdk][debug][glove] d: msg\n"},
      {"null field and text with spaces and equals",
       console_event(DiagnosticLevel::Info, "n", "msg", "s", std::nullopt,
                     json::Object{{"empty", nullptr}, {"eq", "a=b c"}}),
       "[movra-sdk][info][s] n: msg empty= eq=a=b c\n"},
      {"nested values compact",
       console_event(DiagnosticLevel::Info, "j", "msg", "s", std::nullopt,
                     json::Object{{"list", json::Value::array({1, "two", nullptr})},
                                  {"map", json::Value{{"z", 1.5}, {"a", true}}}}),
       "[movra-sdk][info][s] j: msg list=[1,\"two\",null] map={\"a\":true,\"z\":1.5}\n"},
      {"empty message keeps its separator", console_event(DiagnosticLevel::Info, "x", "", "s"),
       "[movra-sdk][info][s] x: \n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleFixture fixture;
    fixture.print(c.event);
    // Comparing with a one-element vector checks the number of writes as well as the text: a line
    // sent in two pieces would not match.
    EXPECT_EQ(fixture.lines(), std::vector<std::string>{c.expected});
    // The formatter on its own returns the line without a line feed, so both routes must agree
    // once one is added.
    EXPECT_EQ(diagnostic_terminal_line(c.event) + "\n", c.expected);
  }
}

// Messages, sources and field values are outside text: one event is one
// line, whatever control characters they carry; printable text is kept.
TEST(DiagnosticTerminalLine, ControlCharactersAreEscapedSoOneEventIsOneLine) {
  const std::vector<LineCase> cases = {
      {"forged second line and a terminal escape",
       console_event(DiagnosticLevel::Info, "c", "x\n[movra-sdk][error] forged\x1b[2J", "s"),
       "[movra-sdk][info][s] c: x\\n[movra-sdk][error] forged\\u{1b}[2J\n"},
      {"source, field value and field key",
       console_event(DiagnosticLevel::Warning, "c", "m", "gl\rove", std::nullopt,
                     json::Object{{"port", "COM3\t\x7f"}, {std::string("k\0", 2), std::string("a\0b", 3)}}),
       "[movra-sdk][warning][gl\\rove] c: m k\\0=a\\0b port=COM3\\t\\u{7f}\n"},
      {"C1 controls and the line separator",
       console_event(DiagnosticLevel::Info, "c",
                     "a\xC2\x85"
                     "b\xC2\x9B"
                     "c\xE2\x80\xA8"
                     "d",
                     "s"),
       "[movra-sdk][info][s] c: a\\u{85}b\\u{9b}c\\u{2028}d\n"},
      {"printable UTF-8, quotes and backslashes unchanged",
       console_event(DiagnosticLevel::Info, "c", "gr\xC3\xBC\xC3\x9F \"q\" C:\\dir \xE2\x82\xAC", "s"),
       "[movra-sdk][info][s] c: gr\xC3\xBC\xC3\x9F \"q\" C:\\dir \xE2\x82\xAC\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has to be new for each case. Several cases share level info, code c and source
    // s, so with a common sink the later ones would be held back as repeats.
    ConsoleFixture fixture;
    fixture.print(c.event);
    EXPECT_EQ(fixture.lines(), std::vector<std::string>{c.expected});
  }
}

// The same value reads differently at the top level and inside a container. A top-level string is
// bare and null is empty, while inside an array or object strings are quoted and null is spelled
// out, as in JSON.
TEST(DiagnosticTerminalLine, FieldTextFollowsTheValueKind) {
  struct Case {
    json::Value value;
    std::string expected;
  };
  // The extreme integers must come out digit for digit, which a detour through double would not
  // allow for 18446744073709551615. 3.0 keeps its fraction, so it can be told from the integer 3.
  // The string with a line feed comes back unchanged: control characters are escaped when the line
  // is built, not here.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-2.5e-7, "-2.5e-7"},
      {"", ""},
      {"say \"hi\"\\\n", "say \"hi\"\\\n"},
      {"grüße", "grüße"},
      {json::Value::array(), "[]"},
      {json::Value::object(), "{}"},
      {json::Value::array({"a\"b", 1}), "[\"a\\\"b\",1]"},
      {json::Value{{"b", json::Value::array({1, 2})}, {"a", nullptr}}, "{\"a\":null,\"b\":[1,2]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(diagnostic_field_text(c.value), c.expected);
  }
}

TEST(DiagnosticTerminalLine, FieldsFollowByteOrderOfKeys) {
  // Byte order puts B (42 hex) before a (61 hex), a before the longer a0, and the two-byte key
  // starting with C3 last. Bytes compared as signed values would put that key first.
  const json::Object fields{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"a0", 5}};
  EXPECT_EQ(format_diagnostic_fields(fields),
            (std::vector<std::string>{"B=3", "a=2", "a0=5", "b=1", "\xc3\xa9=4"}));
  // No fields means no entries, so a line without fields ends right after its message.
  EXPECT_TRUE(format_diagnostic_fields({}).empty());
}

// --- Suppression --------------------------------------------------------------

TEST(DiagnosticSuppression, RepeatsWithinOneSecondAreCountedAndReportedOnTheNextPrint) {
  ManualClock clock(10.0);
  ConsoleFixture fixture;
  const auto event = console_event(DiagnosticLevel::Warning, "flap", "first", "s");
  // Offsets count from the start time of 10.0. The clock is moved before the print, so the event
  // is judged at the new time.
  auto at = [&](double offset, const DiagnosticEvent& e) {
    clock.set(10.0 + offset);
    fixture.print(e);
  };
  // The window runs from the last printed line, not from the last attempt. The prints at 0.25 and
  // 0.75 are held back, and 1.25 is more than a second after 0.0, so it prints with a count of 2.
  // Then 1.5 is held back, and 2.5, which is 1.25 seconds after the last print, reports 1.
  at(0.0, event);
  // The text of a held-back event is lost: the next line shows its own message and only the count
  // of what was skipped.
  at(0.25, console_event(DiagnosticLevel::Warning, "flap", "other message, same record", "s"));
  at(0.75, event);
  at(1.25, event);  // window restarts here
  at(1.5, event);   // held back again
  at(2.5, event);
  at(3.75, event);  // plain: nothing held back since 2.5
  EXPECT_EQ(fixture.lines(), (std::vector<std::string>{
                                 "[movra-sdk][warning][s] flap: first\n",
                                 "[movra-sdk][warning][s] flap: first suppressed_count=2\n",
                                 "[movra-sdk][warning][s] flap: first suppressed_count=1\n",
                                 "[movra-sdk][warning][s] flap: first\n",
                             }));
}

TEST(DiagnosticSuppression, WindowIsExclusiveAtExactlyOneSecond) {
  ManualClock clock(50.0);
  ConsoleFixture fixture;
  const auto event = console_event(DiagnosticLevel::Info, "tick", "m", "s");
  fixture.print(event);
  clock.set(50.999);
  fixture.print(event);
  // The last print was at 50.0, so 0.999 seconds is still inside the window and exactly 1.0 is
  // outside it. Whole numbers are exact in a double, so rounding cannot blur this boundary.
  clock.set(51.0);
  fixture.print(event);
  EXPECT_EQ(fixture.lines(), (std::vector<std::string>{"[movra-sdk][info][s] tick: m\n",
                                                       "[movra-sdk][info][s] tick: m suppressed_count=1\n"}));
}

TEST(DiagnosticSuppression, KeyIsLevelCodeSourceAndTarget) {
  ManualClock clock(5.0);
  ConsoleFixture fixture;
  // The clock stands still throughout, so two events with equal keys could not both print. Eight
  // lines for eight events therefore prove eight different keys.
  const std::vector<DiagnosticEvent> distinct = {
      console_event(DiagnosticLevel::Info, "c", "m", "s", "t"),
      console_event(DiagnosticLevel::Warning, "c", "m", "s", "t"),   // other level
      console_event(DiagnosticLevel::Info, "c", "m", "other", "t"),  // other source
      console_event(DiagnosticLevel::Info, "c", "m", std::nullopt, "t"),
      console_event(DiagnosticLevel::Info, "c", "m", "", "t"),    // empty is not absent
      console_event(DiagnosticLevel::Info, "c", "m", "s", "t2"),  // other target
      console_event(DiagnosticLevel::Info, "c", "m", "s"),
      console_event(DiagnosticLevel::Info, "c2", "m", "s", "t"),  // other code
  };
  for (const auto& event : distinct) {
    fixture.print(event);
  }
  EXPECT_EQ(fixture.lines().size(), distinct.size());
  // Same key, other message and fields: held back.
  fixture.print(console_event(DiagnosticLevel::Info, "c", "different", "s", "t", json::Object{{"k", 1}}));
  // The count stays at eight because message and fields are not part of the key.
  EXPECT_EQ(fixture.lines().size(), distinct.size());
}

TEST(DiagnosticSuppression, ReadingOlderThanTheLastPrintCountsAsNoTimeElapsed) {
  // Another thread may print the key between our clock read and our lookup.
  ManualClock clock(20.0);
  ConsoleFixture fixture;
  const auto event = console_event(DiagnosticLevel::Error, "race", "m", "s");
  fixture.print(event);
  // 18.0 lies two seconds before the print at 20.0. The negative difference is taken as zero, so
  // the event is held back and counted. At 21.0 a full second has passed since 20.0, and the line
  // prints with a count of 1.
  clock.set(18.0);
  fixture.print(event);
  clock.set(21.0);
  fixture.print(event);
  EXPECT_EQ(fixture.lines(),
            (std::vector<std::string>{"[movra-sdk][error][s] race: m\n",
                                      "[movra-sdk][error][s] race: m suppressed_count=1\n"}));
}

TEST(DiagnosticSuppression, CopiesShareRecordsAndSeparateSinksDoNot) {
  ManualClock clock(1.0);
  auto console = std::make_shared<RecordingConsole>();
  const auto first = TerminalDiagnosticSink::create(kTerminalSuppressionWindow, console);
  const TerminalDiagnosticSink copy = first;
  // This sink writes to the same console but keeps its own records. Of the three writes below, the
  // one through the copy is held back because first has just printed the key, and the separate
  // sink prints again.
  const auto separate = TerminalDiagnosticSink::create(kTerminalSuppressionWindow, console);
  const auto key = TerminalRecordKey::create("error", "debug_trace_write_failed", std::nullopt, std::nullopt);
  write_terminal_diagnostic(first, key, "line");
  write_terminal_diagnostic(copy, key, "line");
  write_terminal_diagnostic(separate, key, "line");
  EXPECT_EQ(console->writes(), (std::vector<std::string>{"line\n", "line\n"}));
}

// All loss reports share one key, whatever their number. The reports of 40 and 500 are held back
// and not added to the later 7: suppressed_count=2 counts skipped reports, not dropped records.
TEST(DiagnosticSuppression, LossLinesAreSuppressedButCarryTheirOwnCount) {
  ManualClock clock(30.0);
  ConsoleFixture fixture;
  report_dropped_terminal_diagnostics(fixture.sink, 3);
  clock.set(30.5);
  report_dropped_terminal_diagnostics(fixture.sink, 40);
  clock.set(30.75);
  report_dropped_terminal_diagnostics(fixture.sink, 500);
  clock.set(31.5);
  report_dropped_terminal_diagnostics(fixture.sink, 7);
  const std::string prefix =
      "[movra-sdk][warning][system] diagnostic_records_dropped: Diagnostic terminal records dropped "
      "dropped_record_count=";
  EXPECT_EQ(fixture.lines(), (std::vector<std::string>{prefix + "3\n", prefix + "7 suppressed_count=2\n"}));
}

// --- Colour -------------------------------------------------------------------

TEST(DiagnosticColour, OnlyTheLevelWordOfWarningsAndErrorsIsColouredOnATerminal) {
  struct Case {
    const char* name;
    bool terminal;
    // nullopt removes the variable. An empty string still counts as set and turns colour off.
    std::optional<std::string> no_color;
    bool escapes_enabled;
    DiagnosticLevel level;
    std::string expected;
    // How often the console is asked to enable escape sequences. NO_COLOR and the terminal check
    // come first, so either one leaves this at 0. An info line still asks once, although nothing
    // in it is coloured.
    std::size_t expected_enable_calls;
  };
  const std::string esc = "\x1b";
  const std::vector<Case> cases = {
      {"warning on terminal", true, std::nullopt, true, DiagnosticLevel::Warning,
       "[movra-sdk][" + esc + "[33mwarning" + esc + "[0m][s] c: m\n", 1},
      {"error on terminal", true, std::nullopt, true, DiagnosticLevel::Error,
       "[movra-sdk][" + esc + "[1;31merror" + esc + "[0m][s] c: m\n", 1},
      {"info on terminal: plain, escapes still enabled", true, std::nullopt, true, DiagnosticLevel::Info,
       "[movra-sdk][info][s] c: m\n", 1},
      {"debug on terminal: plain", true, std::nullopt, true, DiagnosticLevel::Debug,
       "[movra-sdk][debug][s] c: m\n", 1},
      {"NO_COLOR empty", true, "", true, DiagnosticLevel::Error, "[movra-sdk][error][s] c: m\n", 0},
      {"NO_COLOR set", true, "1", true, DiagnosticLevel::Warning, "[movra-sdk][warning][s] c: m\n", 0},
      {"file or pipe", false, std::nullopt, true, DiagnosticLevel::Error, "[movra-sdk][error][s] c: m\n", 0},
      {"escapes refused", true, std::nullopt, false, DiagnosticLevel::Warning,
       "[movra-sdk][warning][s] c: m\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ConsoleFixture fixture;
    // The sink already exists when these settings change, so it has to ask the console at write
    // time rather than remember the answer from its creation.
    fixture.console->set_terminal(c.terminal);
    fixture.console->set_escape_sequences(c.escapes_enabled);
    fixture.print(console_event(c.level, "c", "m", "s"));
    EXPECT_EQ(fixture.lines(), std::vector<std::string>{c.expected});
    EXPECT_EQ(fixture.console->enable_calls(), c.expected_enable_calls);
  }
}

TEST(DiagnosticColour, ReplacesOnlyTheFirstOccurrence) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ConsoleFixture fixture;
  fixture.console->set_terminal(true);
  // The message repeats the text that marks the level. The real prefix stands at the start of the
  // line, so colouring the first match alone leaves the message untouched.
  fixture.print(console_event(DiagnosticLevel::Warning, "c", "echo [movra-sdk][warning] here", "s"));
  EXPECT_EQ(
      fixture.lines(),
      std::vector<std::string>{"[movra-sdk][\x1b[33mwarning\x1b[0m][s] c: echo [movra-sdk][warning] here\n"});
}

TEST(DiagnosticColour, EscapeInTheMessageIsWrittenOutAndTheLevelColourStays) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ConsoleFixture fixture;
  fixture.console->set_terminal(true);
  fixture.print(console_event(DiagnosticLevel::Error, "c", "\x1b[0mplain\x1b]0;title\x07", "s"));
  EXPECT_EQ(fixture.lines(),
            std::vector<std::string>{
                "[movra-sdk][\x1b[1;31merror\x1b[0m][s] c: \\u{1b}[0mplain\\u{1b}]0;title\\u{7}\n"});
}

TEST(DiagnosticColour, SuppressedCountIsAppendedBeforeColouring) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ManualClock clock(1.0);
  ConsoleFixture fixture;
  fixture.console->set_terminal(true);
  const auto event = console_event(DiagnosticLevel::Error, "c", "m", "s");
  fixture.print(event);
  fixture.print(event);
  clock.set(2.0);
  fixture.print(event);
  // A fatal check, because the next line indexes the second entry and must not run if it is
  // missing.
  ASSERT_EQ(fixture.lines().size(), 2u);
  EXPECT_EQ(fixture.lines()[1], "[movra-sdk][\x1b[1;31merror\x1b[0m][s] c: m suppressed_count=1\n");
  // Held-back lines never reach the colour steps.
  EXPECT_EQ(fixture.console->enable_calls(), 2u);
}

// --- Failures -----------------------------------------------------------------

TEST(DiagnosticConsoleFailures, FailedWriteIsFollowedByOneNoticeAndTheNextLineIsTried) {
  ConsoleFixture fixture;
  fixture.console->fail_writes(1);
  fixture.print(console_event(DiagnosticLevel::Info, "a", "m", "s"));
  // A different code, so this line cannot be held back as a repeat of the first one and shows that
  // the sink still writes after a failure.
  fixture.print(console_event(DiagnosticLevel::Info, "b", "m", "s"));
  EXPECT_EQ(fixture.lines(), (std::vector<std::string>{"[movra-sdk] terminal output failed\n",
                                                       "[movra-sdk][info][s] b: m\n"}));
}

TEST(DiagnosticConsoleFailures, UnexpectedFailuresBecomeNoticesAndNeverEscape) {
  ConsoleFixture fixture;
  fixture.console->throw_from_writes(1);
  fixture.print(console_event(DiagnosticLevel::Info, "a", "m", "s"));
  // The earlier throw was used up by the line for event a, so the console has to be set to throw
  // again to reach the loss report.
  fixture.console->throw_from_writes(1);
  report_dropped_terminal_diagnostics(fixture.sink, 2);
  // A null sample needs no failing console: it ends in the same notice as a throw while printing.
  format_diagnostic_terminal_line(fixture.sink, nullptr);
  // The notice itself failing is swallowed too.
  fixture.console->throw_from_writes(2);
  // Both the line and its notice throw, so this print leaves no trace and three entries are
  // expected instead of four.
  fixture.print(console_event(DiagnosticLevel::Info, "b", "m", "s"));
  EXPECT_EQ(fixture.lines(),
            (std::vector<std::string>{"[movra-sdk] diagnostic terminal callback panicked\n",
                                      "[movra-sdk] diagnostic loss callback panicked\n",
                                      "[movra-sdk] diagnostic terminal callback panicked\n"}));
}

// --- The process's standard error ---------------------------------------------

TEST(StandardErrorConsole, PipeGetsThePlainLine) {
  // With the variable removed, the plain output can only come from the pipe not being a terminal.
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  platform::testing::StderrPipe pipe;
  const auto sink = TerminalDiagnosticSink::create();
  write_terminal_diagnostic(sink, TerminalRecordKey::create("error", "c", std::nullopt, std::nullopt),
                            "[movra-sdk][error][-] c: m");
  EXPECT_EQ(pipe.read_available(), "[movra-sdk][error][-] c: m\n");
}

TEST(StandardErrorConsole, PseudoTerminalGetsTheColouredLevel) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  platform::testing::PseudoTerminal terminal;
  {
    platform::testing::StderrToFile redirect(terminal.port_name());
    // Checks the redirect first: if standard error were not seen as a terminal, the colour check
    // below would fail for an unrelated reason.
    EXPECT_TRUE(platform::standard_error_console()->is_terminal());
    const auto sink = TerminalDiagnosticSink::create();
    write_terminal_diagnostic(sink, TerminalRecordKey::create("warning", "c", std::nullopt, std::nullopt),
                              "[movra-sdk][warning][-] c: m");
  }
  const std::string expected = "[movra-sdk][\x1b[33mwarning\x1b[0m][-] c: m";
  std::string seen;
  std::uint8_t buffer[256];
  // The terminal may deliver the line in several pieces, so reading goes on until enough bytes
  // have arrived. A failed or empty read ends the loop early, and the comparison then shows what
  // was received.
  while (seen.size() < expected.size()) {
    const auto n = terminal.read_device(buffer, std::chrono::seconds(10));
    if (!n || *n == 0) break;
    seen.append(reinterpret_cast<const char*>(buffer), *n);
  }
  // The terminal's line discipline may turn the line feed into CR LF.
  EXPECT_EQ(seen.rfind(expected, 0), 0u) << seen;
}

TEST(StandardErrorConsole, ClosedPipeNeitherKillsTheProcessNorLeavesASignalPending) {
  // SIGPIPE keeps its default action (terminate) here: surviving is the test.
  platform::testing::DefaultSigpipe default_action;
  // Starts as true so that the check at the end passes only if write itself reported the failure.
  bool written = true;
  {
    platform::testing::StderrPipe pipe;
    // With no reader left, a write to the pipe fails and would normally raise SIGPIPE. The
    // console, the sink and the failure notice are then each tried against it.
    pipe.close_read_end();
    const auto console = platform::standard_error_console();
    EXPECT_FALSE(console->is_terminal());
    written = console->write("lost\n", kTerminalOutputFailedNotice);
    const auto sink = TerminalDiagnosticSink::create();
    write_terminal_diagnostic(sink, TerminalRecordKey::create("info", "c", std::nullopt, std::nullopt),
                              "lost too");
    report_terminal_callback_failure("also lost");
  }
  EXPECT_FALSE(written);
  // Blocking the signal during the write would be enough to survive, but a signal left pending
  // would strike once it is unblocked, so none may remain.
  EXPECT_FALSE(platform::testing::DefaultSigpipe::pending());
}

}  // namespace
}  // namespace movra
