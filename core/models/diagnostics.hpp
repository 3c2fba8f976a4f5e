// Diagnostic events: what the diagnostics hub publishes on
// "diagnostics/events", prints on the console and records in the debug
// trace.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra {

// Severity; the codes order the levels, so the enumerators compare by them.
enum class DiagnosticLevel : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// "debug", "info", "warning", "error".
std::string_view to_text(DiagnosticLevel level);
std::optional<DiagnosticLevel> diagnostic_level_from_code(std::uint8_t code);
std::optional<DiagnosticLevel> diagnostic_level_from_text(std::string_view text);

// Whether an event reports a condition that has begun or one that has ended.
enum class DiagnosticCondition : std::uint8_t { Active = 0, Resolved = 1 };

// "active", "resolved".
std::string_view to_text(DiagnosticCondition condition);
std::optional<DiagnosticCondition> diagnostic_condition_from_code(std::uint8_t code);
std::optional<DiagnosticCondition> diagnostic_condition_from_text(std::string_view text);

struct DiagnosticEvent {
  DiagnosticLevel level = DiagnosticLevel::Info;
  std::string code;                   // lower case with underscores, e.g. "topic_callback_error"
  std::string message;                // for people
  std::optional<double> source_time;  // seconds, as the emitter gives it
  std::optional<std::string> source;  // a source id or a component label ("system", "glove")
  std::optional<std::string> target;  // what the event concerns, when the emitter says
  std::optional<DiagnosticCondition> condition;
  json::Object fields;  // structured details, ordered by key

  // The qualified name the topic store reports in type mismatches.
  static constexpr std::string_view type_name() {
    return "movra_sdk_core::models::diagnostics::DiagnosticEvent";
  }

  // An event with no target and no condition. The source is taken over
  // (pass std::move of an owned text; a literal or an lvalue is copied at the
  // call); the fields are taken over. Cannot fail.
  static DiagnosticEvent create(DiagnosticLevel level, std::string_view code, std::string_view message,
                                std::optional<double> source_time, std::optional<std::string> source,
                                json::Object fields);

  // The same with a borrowed source (a std::string_view or an optional of
  // one), which is copied. Kept apart from the form above by the exact
  // argument type, so a literal, a std::string or std::nullopt never finds
  // two equally good candidates.
  template <class Source>
    requires std::same_as<std::remove_cvref_t<Source>, std::string_view> ||
             std::same_as<std::remove_cvref_t<Source>, std::optional<std::string_view>>
  static DiagnosticEvent create(DiagnosticLevel level, std::string_view code, std::string_view message,
                                std::optional<double> source_time, Source&& source, json::Object fields) {
    const std::optional<std::string_view> borrowed(source);
    return create(level, code, message, source_time,
                  borrowed ? std::optional<std::string>(std::in_place, *borrowed) : std::nullopt,
                  std::move(fields));
  }

  // An event with a target and no source (the instance's own announcements).
  static DiagnosticEvent with_fields(DiagnosticLevel level, std::string_view code, std::string_view message,
                                     std::optional<double> source_time, std::optional<std::string> target,
                                     json::Object fields);

  // The event as a JSON object value (members in key order): "code",
  // "condition" (text, only when present), "fields", "level" (text),
  // "message", "source" (null when absent), "source_time" (null when absent
  // or not finite), "target" (only when present).
  json::Value serialize() const;

  // Reads the value form back. "level", "code" and "message" are required;
  // a missing or null "source_time", "source", "target" or "condition" is
  // absent; a missing "fields" is empty. Unknown members are skipped.
  static json::Read<DiagnosticEvent> from_value(const json::Node& node);
  static json::Read<DiagnosticEvent> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }

  bool operator==(const DiagnosticEvent&) const = default;
};

// From an event's value form, a new object with copies of whichever of
// "level", "code", "message", "source", "target" and "source_time" it has;
// "condition" and "fields" are left out. Anything but an object gives an
// empty object.
json::Value diagnostic_event_summary(const json::Value& event);

}  // namespace movra
