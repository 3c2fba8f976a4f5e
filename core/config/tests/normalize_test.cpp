/*
 * Checks normalization from parsed JSON to either a ready configuration or one exact failure text,
 * and the lookups on the result. Most inputs come from one shared device list, with sources "a"
 * and "b" enabled and "off" disabled, to which a case adds its own top-level members. Several
 * inputs break more than one rule on purpose, so the expected text fixes the order of the rules as
 * well as their wording. Failures are compared as whole strings, so a changed message needs a
 * changed test.
 */
#include <gtest/gtest.h>

#include "core/config/records.hpp"
#include "core/json/reader.hpp"
#include "core/json/testing/parsed.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {
namespace {

using json_test::parsed_json;

// Two enabled gloves and a disabled one, for the target rules.
constexpr const char* kDevices = R"("devices": [
  {"type": "glove", "source": "a", "connection": {"kind": "serial"}, "settings": {}},
  {"type": "glove", "source": "b", "connection": {"kind": "serial"}, "settings": {}},
  {"type": "glove", "source": "off", "connection": {"kind": "serial"}, "settings": {}, "enabled": false}])";

// `rest` is pasted in as raw JSON before the closing brace, so it must start with a comma or be
// empty.
std::string with_devices(const std::string& rest) { return std::string("{") + kDevices + rest + "}"; }

// Two targets may share source "a" because their sides differ, which gives them different ids. The
// extra "algorithms" member passes as an extension since it is an object.
TEST(Normalize, SetsTheDataRootOfAValidConfiguration) {
  auto c = MovraConfig::normalize(
      parsed_json(with_devices(R"(, "targets": [{"type": "hand", "side": "left", "source": "a"},
      {"type": "hand", "side": "right", "source": "a"}], "algorithms": {}, "debug": {"detail": "full"})")),
      "/data/root");
  // Stops here on failure, because reading the members of a result that holds an error is not
  // allowed.
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->data_root, std::filesystem::path("/data/root"));
  EXPECT_EQ(c->targets.size(), 2u);
}

// Pairs of faults show which rule comes first. Of the two "skeleton" targets, the first already
// fails on its name, so neither the duplicate nor the absent source is reported. An unknown target
// source comes before a bad debug detail, and that before a bad extension. Extensions go in key
// order, so "a" is named although "b" stands first in the text. The last two inputs both repeat
// source "s": with a bad extension the extension is reported, and only without it the duplicate.
TEST(Normalize, FirstFailingRuleWins) {
  struct Case {
    std::string config;
    std::string failure;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct MovraConfig"},
      {R"({"devices": [{"type": "g", "source": "s", "connection": {"kind": "k"}, "enabled": false}]})",
       "device settings must be an object"},
      {R"({"devices": [{"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": []}]})",
       "device settings must be an object"},
      {with_devices(
           R"(, "targets": [{"type": "hand", "name": "n", "source": "a"}, {"type": "hand", "name": "n", "source": "b"}])"),
       "duplicate target configuration: hand.n.~"},
      {with_devices(
           R"(, "targets": [{"type": "hand", "name": "skeleton", "source": "a"}, {"type": "hand", "name": "skeleton"}])"),
       "reserved target name skeleton"},
      {with_devices(R"(, "targets": [{"type": "hand", "side": "left"}])"),
       "target source is required: hand.~.left"},
      {with_devices(R"(, "targets": [{"type": "hand", "source": "off"}])"),
       "target source must be an enabled source: off"},
      {with_devices(R"(, "targets": [{"type": "hand", "source": "missing"}], "debug": {"detail": "x"})"),
       "target source must be an enabled source: missing"},
      {with_devices(R"(, "debug": {"detail": "x"}, "algorithms": 1)"),
       "invalid debug detail \"x\"; expected one of: summary, full"},
      {with_devices(R"(, "algorithms": 5)"),
       "top-level configuration extension algorithms must be an object"},
      {with_devices(R"(, " ": {})"), "invalid top-level configuration extension key:  "},
      {with_devices(", \"\xE3\x80\x80\": {}"), "invalid top-level configuration extension key: \xE3\x80\x80"},
      {with_devices(R"(, "b": 1, "a": 2)"), "top-level configuration extension a must be an object"},
      // Keys are outside text: escaped, so nothing after a NUL is lost and a
      // line feed cannot split the message.
      {with_devices(R"(, "a\u0000b": 1)"), "top-level configuration extension a\\0b must be an object"},
      {with_devices(R"(, "x\n\u001b[1my": 1)"),
       "top-level configuration extension x\\n\\u{1b}[1my must be an object"},
      {with_devices(R"(, "\u0085\t": {})"), "invalid top-level configuration extension key: \\u{85}\\t"},
      {R"({"devices": [{"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}},
                       {"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}}],
          "targets": [{"type": "hand", "source": "s"}], "algorithms": 3})",
       "top-level configuration extension algorithms must be an object"},
      {R"({"devices": [{"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}},
                       {"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}}],
          "targets": [{"type": "hand", "source": "s"}]})",
       "duplicate enabled source: s"},
  };
  for (const auto& c : cases) {
    // The root is passed in, so the outcome does not depend on the environment.
    auto r = MovraConfig::normalize(parsed_json(c.config), "/d");
    ASSERT_FALSE(r.has_value()) << c.config;
    EXPECT_EQ(r.error(), c.failure) << c.config;
  }
  // A disabled and an enabled device may share a source.
  EXPECT_TRUE(
      MovraConfig::normalize(
          parsed_json(
              R"({"devices": [{"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}, "enabled": false},
                                        {"type": "g", "source": "s", "connection": {"kind": "k"}, "settings": {}}]})"),
          "/d")
          .has_value());
}

// Blank keys are found with the one strict decoder: an overlong form of a
// space or an encoded surrogate is no white space, only bytes to show escaped.
TEST(Normalize, MalformedKeyBytesAreNeverWhiteSpace) {
  // The first two decode loosely to 0x20, a space in two and in three bytes; the third would be
  // U+D800, and the last is a lead byte with nothing after it. A lenient decoder could take the
  // first two for blank keys.
  for (const std::string key : {"\xC0\xA0", "\xE0\x80\xA0", "\xED\xA0\x80", "\xC2"}) {
    json::Value compiled = parsed_json(with_devices(""));
    // Set on the parsed value, so these bytes do not have to pass through the JSON text. The
    // number 1 is there to fail the second extension check, which shows that the key got past the
    // blank test.
    compiled[key] = 1;
    auto r = MovraConfig::normalize(compiled, "/d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "top-level configuration extension " + debug_escaped(key) + " must be an object");
    // The same key with an object value must be accepted, so the value alone caused the failure
    // above.
    compiled[key] = json::Value::object();
    EXPECT_TRUE(MovraConfig::normalize(compiled, "/d").has_value()) << testing::PrintToString(key);
  }
  // The counterpart: a well-formed white space character is found, and the key is refused even
  // though its value is an object.
  json::Value compiled = parsed_json(with_devices(""));
  compiled["\xE3\x80\x80"] = json::Value::object();  // U+3000 is white space
  EXPECT_EQ(MovraConfig::normalize(compiled, "/d").error(),
            "invalid top-level configuration extension key: \xE3\x80\x80");
}

// Uses from_value and not normalize: these devices have no settings and two enabled ones share a
// source, so validation would refuse them. The lookups work on a configuration that was only read.
TEST(Normalize, LookupsOnANormalizedConfiguration) {
  auto c = MovraConfig::from_value(parsed_json(R"({"devices": [
      {"type": "g", "name": "first-off", "source": "s", "connection": {"kind": "k"}, "enabled": false},
      {"type": "g", "name": "second", "source": "s", "connection": {"kind": "k"}},
      {"type": "g", "name": "third", "source": "s", "connection": {"kind": "k"}}],
      "algorithms": {"x": 1}})"));
  ASSERT_TRUE(c.has_value());
  const DeviceSpec* d = c->enabled_device_by_source("s");
  ASSERT_NE(d, nullptr);
  // "first-off" has the source but is disabled, and "third" matches too but comes later, so
  // "second" is the answer.
  EXPECT_EQ(d->name, "second");
  // Sources and extension keys are compared exactly, with no folding of case.
  EXPECT_EQ(c->enabled_device_by_source("S"), nullptr);
  ASSERT_NE(c->extension("algorithms"), nullptr);
  EXPECT_EQ(c->extension("Algorithms"), nullptr);
  // Looked up again after the change instead of through an older pointer. The old member "x" must
  // be gone, since a section is replaced and not merged.
  c->set_extension("algorithms", parsed_json(R"({"y": 2})"));
  EXPECT_EQ((*c->extension("algorithms"))["y"], 2);
  EXPECT_FALSE(c->extension("algorithms")->contains("x"));
}

// A present root makes the function return before it reads the environment, so the test gives the
// same result on any machine.
TEST(Normalize, FreezeDataRootKeepsAPresentRoot) {
  MovraConfig c;
  c.data_root = "/kept";
  ASSERT_TRUE(c.freeze_data_root().has_value());
  EXPECT_EQ(c.data_root, std::filesystem::path("/kept"));
}

}  // namespace
}  // namespace movra
