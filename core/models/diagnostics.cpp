// Level and condition texts, construction, value form and reading of
// diagnostic events.
#include "core/models/diagnostics.hpp"

#include <array>

#include "core/models/json_support.hpp"
#include "platform/invariant.hpp"

namespace movra {

using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;
using json::Value;

namespace {

// Indexed by code.
constexpr std::array<std::string_view, 4> kLevelTexts = {"debug", "info", "warning", "error"};
// The order must follow the enumerators: the readers and lookups below cast a position in this
// array straight to the enum, and to_text goes the other way with fixed positions.
constexpr std::array<std::string_view, 2> kConditionTexts = {"active", "resolved"};

// A field's position here is the index that the switch in from_value receives, so reordering or
// inserting an entry means renumbering the cases there.
constexpr FieldRule kEventFields[] = {{"level", true},        {"code", true},    {"message", true},
                                      {"source_time", false}, {"source", false}, {"target", false},
                                      {"condition", false},   {"fields", false}};
constexpr RecordShape kEventShape{"struct DiagnosticEvent", kEventFields, UnknownMembers::Skip, false, ""};

// The index of the matched text is itself the code, so the cast needs no further check; an error
// from the lookup is passed on unchanged.
Read<DiagnosticLevel> read_level(const Node& node) {
  auto index = json::read_variant(node, kLevelTexts, "enum DiagnosticLevel");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<DiagnosticLevel>(*index);
}

Read<DiagnosticCondition> read_condition(const Node& node) {
  auto index = json::read_variant(node, kConditionTexts, "enum DiagnosticCondition");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<DiagnosticCondition>(*index);
}

// A source time written as null was absent or not finite; both read back as
// absent.
Read<std::optional<double>> read_source_time(const Node& node) {
  return json::read_optional(node, json::read_f64);
}

}  // namespace

// The switch names each level instead of indexing the array with it, so a value cast from an
// unknown number ends in the throw and not in a read past the array.
std::string_view to_text(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Debug:
      return kLevelTexts[0];
    case DiagnosticLevel::Info:
      return kLevelTexts[1];
    case DiagnosticLevel::Warning:
      return kLevelTexts[2];
    case DiagnosticLevel::Error:
      return kLevelTexts[3];
  }
  // Only a value cast from outside the four codes gets here.
  throw InvariantFailure("diagnostic level must be one of its four codes");
}

// The range check has to come before the cast, since to_text throws for a level outside the table.
// With four texts, code 3 gives a level and code 4 gives nullopt.
std::optional<DiagnosticLevel> diagnostic_level_from_code(std::uint8_t code) {
  if (code >= kLevelTexts.size()) return std::nullopt;
  return static_cast<DiagnosticLevel>(code);
}

// The match is exact, case included: "warning" is found at index 2 and becomes that level, while
// "Warning" gives nullopt.
std::optional<DiagnosticLevel> diagnostic_level_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kLevelTexts.size(); ++i) {
    if (kLevelTexts[i] == text) return static_cast<DiagnosticLevel>(i);
  }
  return std::nullopt;
}

std::string_view to_text(DiagnosticCondition condition) {
  switch (condition) {
    case DiagnosticCondition::Active:
      return kConditionTexts[0];
    case DiagnosticCondition::Resolved:
      return kConditionTexts[1];
  }
  throw InvariantFailure("diagnostic condition must be one of its two codes");
}

// Codes 0 and 1 are accepted; 2 and above give nullopt.
std::optional<DiagnosticCondition> diagnostic_condition_from_code(std::uint8_t code) {
  if (code >= kConditionTexts.size()) return std::nullopt;
  return static_cast<DiagnosticCondition>(code);
}

std::optional<DiagnosticCondition> diagnostic_condition_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kConditionTexts.size(); ++i) {
    if (kConditionTexts[i] == text) return static_cast<DiagnosticCondition>(i);
  }
  return std::nullopt;
}

// Target and condition are not set here; a caller that needs them fills them in afterwards, as
// with_fields does for the target. The source time is stored as given, even when it is not finite,
// and is only turned into null by serialize.
DiagnosticEvent DiagnosticEvent::create(DiagnosticLevel level, std::string_view code,
                                        std::string_view message, std::optional<double> source_time,
                                        std::optional<std::string> source, json::Object fields) {
  DiagnosticEvent e;
  e.level = level;
  e.code = std::string(code);
  e.message = std::string(message);
  e.source_time = source_time;
  e.source = std::move(source);
  e.fields = std::move(fields);
  return e;
}

DiagnosticEvent DiagnosticEvent::with_fields(DiagnosticLevel level, std::string_view code,
                                             std::string_view message, std::optional<double> source_time,
                                             std::optional<std::string> target, json::Object fields) {
  // The empty optional stands in create's source place, so an event built this way names a target
  // and no source.
  DiagnosticEvent e =
      create(level, code, message, source_time, std::optional<std::string>(), std::move(fields));
  e.target = std::move(target);
  return e;
}

// Absent members are treated in two ways: source_time and source are written as null, while target
// and condition are left out altogether. The object keeps its keys in byte order, so the order of
// the assignments does not show in the text. A level or condition outside its codes makes to_text
// throw.
Value DiagnosticEvent::serialize() const {
  Value v = Value::object();
  v["level"] = std::string(to_text(level));
  v["code"] = code;
  v["message"] = message;
  v["source_time"] = source_time ? models_detail::finite_or_null(*source_time) : Value(nullptr);
  v["source"] = models_detail::text_or_null(source);
  if (target) v["target"] = *target;
  if (condition) v["condition"] = std::string(to_text(*condition));
  v["fields"] = Value(fields);
  return v;
}

Read<DiagnosticEvent> DiagnosticEvent::from_value(const Node& node) {
  // The callback fills this event field by field. If reading fails, the partly filled event is
  // dropped and only the error is returned.
  DiagnosticEvent e;
  auto r = json::read_record(node, kEventShape, [&](std::size_t i, const Node& v) -> Read<void> {
    using models_detail::assign;
    // The cases follow kEventFields from 0 for "level" to 6 for "condition"; default takes 7,
    // "fields". A ninth table entry without its own case would also land in default and be read
    // into fields.
    switch (i) {
      case 0:
        return assign(e.level, read_level(v));
      case 1:
        return assign(e.code, json::read_string(v));
      case 2:
        return assign(e.message, json::read_string(v));
      case 3:
        return assign(e.source_time, read_source_time(v));
      case 4:
        return assign(e.source, json::read_optional(v, json::read_string));
      case 5:
        return assign(e.target, json::read_optional(v, json::read_string));
      case 6:
        return assign(e.condition, json::read_optional(v, read_condition));
      default:
        return assign(e.fields, json::read_map(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

Value diagnostic_event_summary(const Value& event) {
  Value summary = Value::object();
  // Of the members serialize can write, condition and fields are left out of the summary.
  static constexpr std::array<std::string_view, 6> kKept = {"level",  "code",   "message",
                                                            "source", "target", "source_time"};
  for (std::string_view key : kKept) {
    // The lookup does not insert, so an absent member stays absent, while one present as null is
    // copied as null. If the event is not an object, no key is found and the summary is an empty
    // object.
    if (const Value* member = json::find_member(event, key)) summary[std::string(key)] = *member;
  }
  return summary;
}

}  // namespace movra
