// Glove device entries, their compile with the binding and name rules, the
// target source selector and the source pattern matcher, as tables of
// configurations and their exact answers.
#include "glove/module/device_config.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace movra {
namespace {

// Unwraps without a check, so each text handed in must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Folds both outcomes into one string, the derived id or the refusal message, so one table can
// hold either. The entry is a named local because the parser takes it by reference and writes into
// it.
std::string entry_answer(std::string_view text) {
  json::Value entry = parse(text);
  auto read = parse_glove_device_entry(entry);
  return read ? read->id().text() : read.error().message();
}

// The text must hold a JSON array, because get_ref demands that type. Success shrinks to "ok";
// what the compile writes into the entries is checked in a separate test.
std::string compile_answer(std::string_view devices) {
  json::Value array = parse(devices);
  auto compiled = compile_glove_devices(array.get_ref<json::Array&>());
  return compiled ? "ok" : compiled.error().message();
}

// Checks both results of a successful parse: the returned source and the changes made to the entry
// itself. Each absent part of the id becomes "~", so no name and no side give "glove.~.~", and
// settings becomes an empty object instead of staying absent.
TEST(GloveDeviceEntry, ReadsAndNormalizesInPlace) {
  json::Value entry = parse(R"({"type":"glove","connection":{"kind":"serial","port":"/dev/ttyACM0"}})");
  auto source = parse_glove_device_entry(entry);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(source->id().text(), "glove.~.~");
  EXPECT_EQ(entry["source"], "glove.~.~");
  EXPECT_EQ(entry["settings"], json::Value::object());

  // Here name and side fill the id, and side is also copied into settings. The enabled and omit
  // fields are accepted and leave no trace in either.
  json::Value sided = parse(R"({"type":"glove","name":"main","side":"left","enabled":false,"omit":true,
                                "connection":{"kind":"external"}})");
  ASSERT_TRUE(parse_glove_device_entry(sided));
  EXPECT_EQ(sided["source"], "glove.main.left");
  EXPECT_EQ(sided["settings"], parse(R"({"side":"left"})"));
  // Once normalized, the entry is no longer one a user may write.
  EXPECT_EQ(parse_glove_device_entry(sided).error().message(),
            "glove device config must not provide source; the SDK derives it from name and side");
}

TEST(GloveDeviceEntry, RefusesInOrder) {
  // Many rows carry more than one fault, so the message shows which check runs first. The third
  // row lacks a type, provides source and has an unknown field, and the type is what gets
  // reported. After it come source, settings and unknown fields. With both zeta and baud unknown,
  // baud is named although zeta is written first, which is key order and not text order.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "glove device config must be an object"},
      {R"({"type":"hand"})", "glove device config requires type: glove"},
      {R"({"source":"glove.a.left","settings":{},"zeta":1})", "glove device config requires type: glove"},
      {R"({"type":"glove","source":"glove.a.left","settings":{}})",
       "glove device config must not provide source; the SDK derives it from name and side"},
      {R"({"type":"glove","settings":{},"zeta":1})",
       "glove settings are not public until the SDK consumes them"},
      {R"({"type":"glove","zeta":1,"baud":2})", "unknown glove config field `baud`"},
      {R"({"type":"glove","name":3})", "glove name must be a string"},
      {R"({"type":"glove","side":true})", "glove side must be a string"},
      {R"({"type":"glove","side":"Left"})", "glove config requires side: left or right"},
      {R"({"type":"glove","side":"left"})", "glove device config requires connection"},
      {R"({"type":"glove","side":"left","connection":"serial"})",
       "invalid type: string \"serial\", expected struct ConnectionSpec"},
      {R"({"type":"glove","connection":{"kind":"external"}})",
       "external glove config requires side: left or right"},
      {R"({"type":"glove","name":"~","connection":{"kind":"serial"}})",
       "glove source name must not be empty or ~"},
      {R"({"type":"glove","name":"a/b","side":"left","connection":{"kind":"serial"}})",
       "invalid identifier segment: glove.a/b.left"},
  };
  // The entry text is printed on failure, since the rows have no names of their own.
  for (const auto& [entry, message] : cases) EXPECT_EQ(entry_answer(entry), message) << entry;
  // Null counts as absent.
  EXPECT_EQ(entry_answer(R"({"type":"glove","name":null,"side":null,"connection":{"kind":"serial"}})"),
            "glove.~.~");
}

TEST(GloveDevices, BindingAndNameRules) {
  // Sharing a port or serial number is accepted only between a left and a right glove; a glove
  // without a side clashes whether it comes first or second. In the row of three, the third entry
  // is right and is compared with the first, which is left, so it passes although the second is
  // right as well. Names are stricter: "a" may not repeat even on opposite sides, while unnamed
  // gloves may. In the last row the robot and the number are skipped and the third entry gives the
  // message.
  const std::pair<const char*, const char*> cases[] = {
      // One left and one right glove may share a port or serial number (a receiver).
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"right","connection":{"kind":"serial","port":"p"}}])",
       "ok"},
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","serial_number":"s"}},
           {"type":"glove","side":"right","connection":{"kind":"serial","serial_number":"s"}}])",
       "ok"},
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"left","connection":{"kind":"serial","port":"p"}}])",
       "duplicate serial port binding: p"},
      {R"([{"type":"glove","connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"right","connection":{"kind":"serial","port":"p"}}])",
       "duplicate serial port binding: p"},
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","serial_number":"s"}},
           {"type":"glove","connection":{"kind":"serial","serial_number":"s"}}])",
       "duplicate serial number binding: s"},
      // Judged against the first binder only: left, right, then left again.
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"right","connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"right","connection":{"kind":"serial","port":"p"}}])",
       "ok"},
      // Automatic entries bind nothing; disabled and omitted entries bind.
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial","auto_discover":true}},
           {"type":"glove","side":"left","connection":{"kind":"serial","auto_discover":true}}])",
       "ok"},
      {R"([{"type":"glove","side":"left","enabled":false,"connection":{"kind":"serial","port":"p"}},
           {"type":"glove","side":"left","omit":true,"connection":{"kind":"serial","port":"p"}}])",
       "duplicate serial port binding: p"},
      {R"([{"type":"glove","name":"a","side":"left","connection":{"kind":"external"}},
           {"type":"glove","name":"a","side":"right","connection":{"kind":"external"}}])",
       "duplicate glove name: a"},
      {R"([{"type":"glove","side":"left","connection":{"kind":"external"}},
           {"type":"glove","side":"left","connection":{"kind":"external"}}])",
       "ok"},
      {R"([{"type":"glove","side":"left","connection":{"kind":"serial"}}])",
       "serial connection requires exactly one of auto_discover, port, or serial_number"},
      {R"([{"type":"robot"},7,{"type":"glove","side":"up"}])", "glove config requires side: left or right"},
  };
  for (const auto& [devices, message] : cases) EXPECT_EQ(compile_answer(devices), message) << devices;
}

TEST(GloveDevices, LeavesOtherEntriesAloneAndRefusesASecondCompile) {
  json::Value others = parse(R"([{"type":"robot","x":1},3])");
  // A full copy, taken beforehand because the compile works in place.
  const json::Value before = others;
  ASSERT_TRUE(compile_glove_devices(others.get_ref<json::Array&>()));
  EXPECT_EQ(others, before);

  json::Value gloves = parse(R"([{"type":"glove","side":"left","connection":{"kind":"serial","port":"p"}}])");
  // The compile writes source into each glove, and source is a field that a user's entry may not
  // have. A second run over the same array is therefore refused, so a configuration must be
  // compiled exactly once.
  ASSERT_TRUE(compile_glove_devices(gloves.get_ref<json::Array&>()));
  EXPECT_EQ(gloves[0]["source"], "glove.~.left");
  EXPECT_EQ(compile_glove_devices(gloves.get_ref<json::Array&>()).error().message(),
            "glove device config must not provide source; the SDK derives it from name and side");
}

// Normalized devices: two unnamed left-or-unspecified gloves and two named ones.
std::string resolve_answer(std::string_view devices, std::string_view selector) {
  json::Value array = parse(devices);
  // The result has three outcomes: an error, success with an empty optional, and success with a
  // target.
  auto resolved = resolve_glove_target_source(array.get_ref<const json::Array&>(), parse(selector));
  if (!resolved) return resolved.error().message();
  // An empty optional means that the selector is not about a glove. It is told apart from an
  // error, which means that a glove selector was wrong or could not be settled.
  if (!resolved->has_value()) return "not mine";
  // The constraints are printed as JSON, so "{}" in an expected answer means that the selector
  // asked for no side.
  return (*resolved)->source + " " + json::Value((*resolved)->constraints).dump();
}

TEST(GloveTargetSource, SelectsOneConfiguredGlove) {
  // A glove without a side fits a selector for either side. The requested side is then returned as
  // a constraint, while the source stays "glove.~.~".
  const char* unsided = R"([{"type":"glove","source":"glove.~.~"}])";
  // Side "left" fits both of these gloves, so it is ambiguous until a name is added.
  const char* two_unsided =
      R"([{"type":"glove","source":"glove.~.~"},{"type":"glove","source":"glove.a.~","name":"a"}])";
  // The omitted glove also fits side "left", but is passed over as long as another glove is not
  // omitted, so b is chosen.
  const char* omitted = R"([{"type":"glove","name":"a","source":"glove.a.left","omit":true},
                            {"type":"glove","name":"b","source":"glove.b.left"}])";
  // With no glove left that is not omitted, the omitted one is selected after all. The hand entry
  // does not count, though its source ends in the same side.
  const char* all_omitted = R"([{"type":"glove","name":"a","source":"glove.a.left","omit":true},
                                {"type":"hand","source":"glove.x.left"}])";
  struct Case {
    const char* devices;
    const char* selector;
    const char* answer;
  };
  // A selector without type "glove" is declined before its fields are looked at, so a numeric name
  // gives "not mine" and not an error. A null name is refused here, whereas in a device entry null
  // counts as absent. The last three rows use a plain selector, so the message comes from the
  // source of the device: missing, not a valid identifier, or without its side segment.
  const Case cases[] = {
      {unsided, R"({"type":"hand"})", "not mine"},
      {unsided, R"({"name":5})", "not mine"},
      {unsided, R"({"type":"glove","side":"left"})", R"(glove.~.~ {"side":"left"})"},
      {unsided, R"({"type":"glove"})", "glove.~.~ {}"},
      {two_unsided, R"({"type":"glove","side":"left"})",
       "target source selector matched multiple configured gloves; select by name"},
      {two_unsided, R"({"type":"glove","side":"left","name":"a"})", R"(glove.a.~ {"side":"left"})"},
      {two_unsided, R"({"type":"glove","name":"b"})", "target source selector matched no configured glove"},
      {omitted, R"({"type":"glove","side":"left"})", R"(glove.b.left {"side":"left"})"},
      {all_omitted, R"({"type":"glove","side":"left"})", R"(glove.a.left {"side":"left"})"},
      {omitted, R"({"type":"glove","side":"right"})", "target source selector matched no configured glove"},
      {unsided, R"({"type":"glove","name":null})", "glove target source selector name must be a string"},
      {unsided, R"({"type":"glove","side":1})", "glove target source selector side must be a string"},
      {unsided, R"({"type":"glove","side":"up"})",
       "glove target source selector requires side: left or right"},
      {unsided, R"({"type":"glove","zone":1,"extra":2})",
       "unknown glove target source selector field: extra"},
      {R"([{"type":"glove"}])", R"({"type":"glove"})", "normalized glove device requires source"},
      {R"([{"type":"glove","source":"a b"}])", R"({"type":"glove"})", "invalid identifier segment: a b"},
      {R"([{"type":"glove","source":"glove.a"}])", R"({"type":"glove"})", "glove source side is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_answer(c.devices, c.selector), c.answer) << c.selector;
}

TEST(GloveSourcePatternMatcher, NamesSidesAndRefusals) {
  const GloveSourcePatternMatcher matcher;
  // The return type is spelled out because the branches yield both an error string and plain
  // literals.
  auto answer = [&](const char* source, const char* pattern) -> std::string {
    // The source has to be a valid identifier before the matcher sees it. "hand.a.left" is one, so
    // its refusal comes from the matcher.
    auto matched = matcher.match_source(SourceId::create(source).value(), parse(pattern));
    if (!matched) return matched.error();
    return *matched ? "match" : "no match";
  };
  struct Case {
    const char* source;
    const char* pattern;
    const char* answer;
  };
  // Pattern name "~" matches only a glove without a name, while "~" as the side in a source
  // matches whichever side is asked for. Unknown pattern fields are ignored. The pattern is
  // checked before it is compared: name "b" would already fail to match glove a, yet side "up" is
  // still reported as an error.
  const Case cases[] = {
      {"glove.~.left", R"({"name":"~"})", "match"},
      {"glove.a.left", R"({"name":"~"})", "no match"},
      {"glove.a.left", R"({"name":"a","other":1})", "match"},
      {"glove.a.right", R"({"side":"right"})", "match"},
      {"glove.a.~", R"({"side":"right"})", "match"},
      {"glove.a.left", R"({"side":"right"})", "no match"},
      {"glove.a.left", R"({"name":"b","side":"up"})", "glove source matcher requires side: left or right"},
      {"glove.a.left", R"({"name":1})", "glove source matcher requires string name"},
      {"glove.a.left", R"({"side":null})", "glove source matcher requires string side"},
      {"hand.a.left", R"({"side":"left"})", "glove source must be glove.<name-or-~>.<side-or-~>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(c.source, c.pattern), c.answer) << c.source << " " << c.pattern;
}

}  // namespace
}  // namespace movra
