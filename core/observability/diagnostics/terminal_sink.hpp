#pragma once
// Diagnostic console lines: every diagnostic of the SDK becomes one line on
// standard error, and a record that repeats within the suppression window is
// held back and counted instead of flooding the console.
//
// Line: "[movra-sdk][{level}][{source}] {code}: {message}" followed, when the
// event has fields, by one space and the fields as key=value pairs in key
// order. The level word alone is coloured (warning yellow, error bold red) on
// a terminal when NO_COLOR is absent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/models/diagnostics.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "platform/console.hpp"
#include "platform/mutex.hpp"

namespace movra {

// Which records count as repeats of one another: the message and the fields
// are not part of it, so two events differing only there are one record.
// An absent source or target equals only an absent one.
struct TerminalRecordKey {
  std::string level;  // "debug", "info", "warning" or "error"
  std::string code;
  std::optional<std::string> source;
  std::optional<std::string> target;

  [[nodiscard]] static TerminalRecordKey create(std::string_view level, std::string_view code,
                                                std::optional<std::string> source,
                                                std::optional<std::string> target);

  bool operator==(const TerminalRecordKey&) const = default;
};

struct TerminalRecordKeyHash {
  std::size_t operator()(const TerminalRecordKey& key) const noexcept;
};

// What the sink remembers of one record since it was first printed.
struct TerminalRecordState {
  // Lines of this record held back since its last print.
  std::uint64_t suppressed_count = 0;
  // Monotonic seconds (platform::monotonic_seconds) of the last print.
  double last_printed = 0.0;
};

using TerminalRecordMap = std::unordered_map<TerminalRecordKey, TerminalRecordState, TerminalRecordKeyHash>;

// The suppression window of every sink the system builds.
inline constexpr std::chrono::nanoseconds kTerminalSuppressionWindow = std::chrono::seconds(1);

// One console with its suppression state. Copies share the record map and the
// console, so the hub's callbacks and their copies suppress together; sinks
// created separately suppress independently. Thread-safe: the record map is
// locked only for the lookup and update, never while writing.
class TerminalDiagnosticSink {
 public:
  // An empty record map over `console`: the process's standard error unless
  // a test hands in its own.
  [[nodiscard]] static TerminalDiagnosticSink create(
      std::chrono::nanoseconds window = kTerminalSuppressionWindow,
      std::shared_ptr<platform::ConsoleStream> console = platform::standard_error_console());

  [[nodiscard]] std::chrono::nanoseconds window() const noexcept { return window_; }
  [[nodiscard]] platform::ConsoleStream& console() const noexcept { return *console_; }
  // The record map; entries are added on a key's first print and never removed.
  [[nodiscard]] platform::Mutex<TerminalRecordMap>& records() const noexcept { return *records_; }

 private:
  TerminalDiagnosticSink(std::shared_ptr<platform::Mutex<TerminalRecordMap>> records,
                         std::chrono::nanoseconds window, std::shared_ptr<platform::ConsoleStream> console)
      : records_(std::move(records)), window_(window), console_(std::move(console)) {}

  std::shared_ptr<platform::Mutex<TerminalRecordMap>> records_;
  std::chrono::nanoseconds window_;
  std::shared_ptr<platform::ConsoleStream> console_;
};

// The text of one field value: nothing for null, a string as it is (no quotes;
// its control characters are escaped with the whole line when it is
// written), anything else as its compact JSON text.
[[nodiscard]] std::string diagnostic_field_text(const json::Value& value);

// One "key=value" text per field, in the object's (ascending byte) key order.
[[nodiscard]] std::vector<std::string> format_diagnostic_fields(const json::Object& fields);

// The console line of an event, before suppression and colour.
[[nodiscard]] std::string diagnostic_terminal_line(const DiagnosticEvent& event);

// The sample callback of the hub's console subscription: prints the event of
// `sample` through write_terminal_diagnostic. Never fails towards the worker:
// an unexpected failure is reported as "diagnostic terminal callback
// panicked" on the sink's console.
void format_diagnostic_terminal_line(const TerminalDiagnosticSink& sink,
                                     const SharedTopicSample<DiagnosticEvent>& sample) noexcept;

// The loss callback of the hub's console subscription: prints the warning
// "diagnostic_records_dropped" with the number of events the worker dropped.
// Suppressed like any other record; a held-back loss line's count is not
// carried into a later one. Never fails towards the worker ("diagnostic loss
// callback panicked").
void report_dropped_terminal_diagnostics(const TerminalDiagnosticSink& sink, std::uint64_t dropped) noexcept;

// Suppression, escaping, colour and output of one prepared line (no line
// feed). Control characters (C0, DEL, C1) and other unprintable characters
// are written in the debug-quoting form (\n, \r, \t, \u{1b}), so one record
// is always one line; printable text, UTF-8 included, is unchanged. Reads
// the clock before taking any lock. Within the window of the key's last print
// the line is only counted; the next line printed for the key gets
// " suppressed_count={n}" appended. A failed write is followed by
// "[movra-sdk] terminal output failed". Throws only what allocation or the
// console throws.
void write_terminal_diagnostic(const TerminalDiagnosticSink& sink, const TerminalRecordKey& key,
                               std::string line);

// Writes "[movra-sdk] {message}" to `console` (standard error by default);
// a failure is ignored.
void report_terminal_callback_failure(platform::ConsoleStream& console, std::string_view message) noexcept;
void report_terminal_callback_failure(std::string_view message) noexcept;

// The notices of the table above, for callers and tests.
inline constexpr std::string_view kDiagnosticTerminalCallbackPanicked =
    "diagnostic terminal callback panicked";
inline constexpr std::string_view kDiagnosticLossCallbackPanicked = "diagnostic loss callback panicked";
inline constexpr std::string_view kTerminalOutputFailedNotice = "[movra-sdk] terminal output failed\n";

}  // namespace movra
