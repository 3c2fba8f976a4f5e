/*
 * Checks the text and code mappings of diagnostic levels and conditions, the ways to create an
 * event, and its JSON value form in both directions. Events mostly go through serialize() and
 * to_compact(), so one text comparison covers member order, values, and the difference between a
 * null member and one left out. The same value form feeds the summary and the round trip through
 * from_value(). Read errors start from text instead, because the expected messages carry a line
 * and column.
 */
#include "core/models/diagnostics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Keeps the iteration order of the object, so comparing the result checks the order of the members
// as well as their presence.
std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

TEST(DiagnosticLevel, CodesTextsAndOrder) {
  const std::pair<std::uint8_t, const char*> levels[] = {
      {0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}};
  // Each row goes full circle: code to level, level to text, and text back to the same level.
  for (const auto& [code, text] : levels) {
    const auto level = diagnostic_level_from_code(code);
    // Converted to int because a std::uint8_t would be streamed as a character.
    ASSERT_TRUE(level.has_value()) << int(code);
    EXPECT_EQ(to_text(*level), text);
    EXPECT_EQ(diagnostic_level_from_text(text), level);
  }
  // The codes end at 3 for Error, so 4 is the first one without a level.
  EXPECT_EQ(diagnostic_level_from_code(4), std::nullopt);
  // Matching is case-sensitive: "error" is accepted, "Error" is not.
  EXPECT_EQ(diagnostic_level_from_text("Error"), std::nullopt);
  EXPECT_LT(DiagnosticLevel::Debug, DiagnosticLevel::Info);
  EXPECT_LT(DiagnosticLevel::Info, DiagnosticLevel::Warning);
  EXPECT_LT(DiagnosticLevel::Warning, DiagnosticLevel::Error);
  // The enum has a fixed underlying type, so 9 is a valid value of it even though no enumerator
  // has it. Such a level has no text, and to_text() throws instead of returning a substitute.
  EXPECT_THROW((void)to_text(static_cast<DiagnosticLevel>(9)), InvariantFailure);

  EXPECT_EQ(to_text(DiagnosticCondition::Active), "active");
  EXPECT_EQ(to_text(DiagnosticCondition::Resolved), "resolved");
  EXPECT_EQ(diagnostic_condition_from_code(1), DiagnosticCondition::Resolved);
  // Conditions use only the codes 0 and 1.
  EXPECT_EQ(diagnostic_condition_from_code(2), std::nullopt);
  EXPECT_EQ(diagnostic_condition_from_text("active"), DiagnosticCondition::Active);
  EXPECT_EQ(diagnostic_condition_from_text("ended"), std::nullopt);
}

TEST(DiagnosticEvent, CreateLeavesTargetAndConditionAbsent) {
  const auto e =
      DiagnosticEvent::create(DiagnosticLevel::Warning, "runtime_overrun", "runtime task exceeded its period",
                              2.5, "glove.left", json::Object{{"task", "glove"}});
  EXPECT_EQ(e.level, DiagnosticLevel::Warning);
  EXPECT_EQ(e.code, "runtime_overrun");
  EXPECT_EQ(e.message, "runtime task exceeded its period");
  // An absent time would fail here too, as an empty optional never equals a number. Exact
  // comparison works because 2.5 has an exact binary form.
  EXPECT_EQ(e.source_time, 2.5);
  EXPECT_EQ(e.source, "glove.left");
  EXPECT_EQ(e.target, std::nullopt);
  EXPECT_EQ(e.condition, std::nullopt);
  EXPECT_EQ(e.fields, (json::Object{{"task", "glove"}}));
}

TEST(DiagnosticEvent, BothSourceFormsGiveTheSameEvent) {
  // Every common way of passing a source must pick exactly one form.
  std::string owned = "glove";
  const std::string lvalue = "glove";
  const std::string_view view = lvalue;
  const std::optional<std::string_view> optional_view = view;
  // Forwards the argument with its own type and value category, so overload resolution inside
  // create() sees what a direct call would pass. Taking a fixed parameter type here would convert
  // every source first and test a single form.
  const auto make = [](auto&& source) {
    return DiagnosticEvent::create(DiagnosticLevel::Info, "c", "m", std::nullopt,
                                   std::forward<decltype(source)>(source), {});
  };
  // The views take the template, which copies the borrowed text; the literal, the strings and the
  // optional string take the owning form. The moved string is not read again afterwards.
  const DiagnosticEvent events[] = {make("glove"),          make(lvalue),
                                    make(std::move(owned)), make(view),
                                    make(optional_view),    make(std::optional<std::string>("glove"))};
  for (const DiagnosticEvent& e : events) EXPECT_EQ(e.source, "glove");

  // Absence is checked through both forms: std::nullopt takes the owning one, while the empty
  // optional view takes the template, which passes std::nullopt on.
  EXPECT_EQ(make(std::nullopt).source, std::nullopt);
  EXPECT_EQ(make(std::optional<std::string_view>()).source, std::nullopt);
}

TEST(DiagnosticEvent, WithFieldsSetsTargetAndNoSource) {
  // The fifth argument is the target here, whereas create() takes the source in that place.
  const auto e = DiagnosticEvent::with_fields(DiagnosticLevel::Info, "sdk_initialized", "SDK initialized",
                                              std::nullopt, "system", json::Object{{"abi_version", 1}});
  EXPECT_EQ(e.source, std::nullopt);
  EXPECT_EQ(e.target, "system");
  EXPECT_EQ(e.condition, std::nullopt);
  // An absent source or time still shows as null, but an absent condition has no member at all.
  EXPECT_EQ(
      json::to_compact(e.serialize()),
      R"({"code":"sdk_initialized","fields":{"abi_version":1},"level":"info","message":"SDK initialized",)"
      R"("source":null,"source_time":null,"target":"system"})");
}

TEST(DiagnosticEvent, ValueForm) {
  struct Case {
    const char* label;
    DiagnosticEvent event;
    const char* text;  // compact text of the value
  };
  // The fields are given as b, a and expected as a, b, since the object is ordered by key.
  DiagnosticEvent full = DiagnosticEvent::create(DiagnosticLevel::Error, "topic_callback_error", "boom", 1.25,
                                                 "glove.l", json::Object{{"b", 2}, {"a", "x"}});
  // create() leaves these two absent, so they are set by hand to get an event with all eight
  // members.
  full.target = "hand.~.left";
  full.condition = DiagnosticCondition::Resolved;
  // A NaN time is present in the event yet prints like an absent one. The time 3.0 must print as
  // 3.0 and not as 3, so that it stays a float in the text.
  const Case cases[] = {
      {"no source, no time",
       DiagnosticEvent::create(DiagnosticLevel::Debug, "c", "m", std::nullopt, std::nullopt, {}),
       R"({"code":"c","fields":{},"level":"debug","message":"m","source":null,"source_time":null})"},
      {"every member", full,
       R"({"code":"topic_callback_error","condition":"resolved","fields":{"a":"x","b":2},"level":"error",)"
       R"("message":"boom","source":"glove.l","source_time":1.25,"target":"hand.~.left"})"},
      {"NaN time is null",
       DiagnosticEvent::create(DiagnosticLevel::Info, "c", "m", std::numeric_limits<double>::quiet_NaN(), "s",
                               {}),
       R"({"code":"c","fields":{},"level":"info","message":"m","source":"s","source_time":null})"},
      {"whole time stays a float",
       DiagnosticEvent::create(DiagnosticLevel::Info, "c", "m", 3.0, std::nullopt, {}),
       R"({"code":"c","fields":{},"level":"info","message":"m","source":null,"source_time":3.0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_compact(c.event.serialize()), c.text) << c.label;
  }
  EXPECT_EQ(keys_of(full.serialize()),
            (std::vector<std::string>{"code", "condition", "fields", "level", "message", "source",
                                      "source_time", "target"}));
}

TEST(DiagnosticEvent, SummaryKeepsTheSixMembersThatArePresent) {
  const auto plain = DiagnosticEvent::create(DiagnosticLevel::Info, "c", "m", std::nullopt, std::nullopt,
                                             json::Object{{"k", 1}});
  // The summary drops "fields". "source" and "source_time" stay as null because the value form has
  // them as members, while "target" is missing from the value and so from the summary.
  EXPECT_EQ(json::to_compact(diagnostic_event_summary(plain.serialize())),
            R"({"code":"c","level":"info","message":"m","source":null,"source_time":null})");

  DiagnosticEvent targeted = plain;
  targeted.target = "system";
  // Set so that the comparison below shows the condition being left out although the event has
  // one.
  targeted.condition = DiagnosticCondition::Active;
  targeted.source_time = 0.5;
  EXPECT_EQ(json::to_compact(diagnostic_event_summary(targeted.serialize())),
            R"({"code":"c","level":"info","message":"m","source":null,"source_time":0.5,"target":"system"})");

  // Only what is there is copied; anything but an object gives {}.
  EXPECT_EQ(json::to_compact(diagnostic_event_summary(json::Value{{"code", "x"}, {"other", 1}})),
            R"({"code":"x"})");
  EXPECT_EQ(diagnostic_event_summary(json::Value::array({1})), json::Value::object());
}

TEST(DiagnosticEvent, ReadsItsValueFormBack) {
  DiagnosticEvent full =
      DiagnosticEvent::create(DiagnosticLevel::Warning, "c", "m", 9.75, "src", json::Object{{"n", 1}});
  full.target = "t";
  full.condition = DiagnosticCondition::Active;
  // Neither event has a NaN time: serialize() would write it as null, which reads back as absent,
  // and the result would differ from the original.
  const DiagnosticEvent events[] = {
      full, DiagnosticEvent::create(DiagnosticLevel::Debug, "c", "m", std::nullopt, std::nullopt, {})};
  for (const DiagnosticEvent& e : events) {
    auto back = DiagnosticEvent::from_value(e.serialize());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, e);
  }
  // Missing optional members and fields read as absent and empty.
  auto minimal = json::read_text(R"({"level":"error","code":"c","message":"m"})",
                                 [](const json::Node& n) { return DiagnosticEvent::from_value(n); });
  ASSERT_TRUE(minimal.has_value());
  // Equality covers each member, so this also shows that nothing was filled in for the missing
  // ones.
  EXPECT_EQ(*minimal,
            DiagnosticEvent::create(DiagnosticLevel::Error, "c", "m", std::nullopt, std::nullopt, {}));
}

TEST(DiagnosticEvent, ReadErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last character of the offending value: in the first text "fatal"
  // with its quotes spans columns 10 to 16, and in the last one the array closes at 52. A missing
  // member is known only at the end of the object, hence column 30, the closing brace.
  const Case cases[] = {
      {R"({"level":"fatal","code":"c","message":"m"})",
       "unknown variant `fatal`, expected one of `debug`, `info`, `warning`, `error` at line 1 column 16"},
      {R"({"level":"info","message":"m"})", "missing field `code` at line 1 column 30"},
      {R"({"level":"info","code":"c","message":"m","condition":"over"})",
       "unknown variant `over`, expected `active` or `resolved` at line 1 column 59"},
      {R"({"level":"info","code":"c","message":"m","fields":[]})",
       "invalid type: sequence, expected a map at line 1 column 52"},
  };
  for (const Case& c : cases) {
    // The lambda selects the overload that takes a node; the bare name from_value would be
    // ambiguous as an argument.
    auto e = json::read_text(c.text, [](const json::Node& n) { return DiagnosticEvent::from_value(n); });
    // Stops before error() is called on a result that holds an event.
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace movra
