/*
 * Checks how the configuration records are read from JSON and written back, and the rules that one
 * debug section or one target can check alone. Valid input is read, compared field by field,
 * written and read again. Faulty input goes through one table that fixes the kind and the exact
 * text of the first error. The validate tests first require that reading succeeds, which keeps
 * shape errors apart from rule errors. Inputs are parsed to a value first, except in the position
 * test, which reads straight from text.
 */
#include "core/config/records.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/testing/parsed.hpp"
#include "core/json/writer.hpp"

namespace movra {
namespace {

using json_test::parsed_json;

// Mixes the object and the array form of devices, targets and algorithms in one input. The second
// device gives its seven elements by position, with null for name and settings; the second target
// gives only its type, the one field a target requires.
TEST(ConfigRecords, FullConfigurationRoundTrips) {
  const auto text = R"({
    "devices": [
      {"type": "glove", "name": "g1", "side": "left", "source": "glove.g1.left",
       "connection": {"kind": "serial", "port": "/dev/ttyUSB0", "baud": 921600},
       "settings": {"rate": 120}, "omit": false, "x-note": "ignored"},
      ["glove", null, "right", "glove.~.right", {"kind": "external"}, null, false]
    ],
    "targets": [
      {"type": "hand", "name": "h1", "side": "left", "source": "glove.g1.left",
       "algorithms": [{"id": "hand-retarget_v1.2"}, ["9x"]]},
      ["hand"]
    ],
    "debug": {"modules": ["transport", "output"], "detail": "full", "sample_rate": 10},
    "algorithms": {"store": {"path": "x"}},
    "other": 5
  })";
  auto config = MovraConfig::from_value(parsed_json(text));
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_EQ(config->devices.size(), 2u);
  const DeviceSpec& d0 = config->devices[0];
  EXPECT_EQ(d0.type.text(), "glove");
  EXPECT_EQ(d0.name, "g1");
  EXPECT_EQ(d0.connection.kind.text(), "serial");
  // "kind" has been taken out into its own field, and the remaining options are written in key
  // order, so "baud" comes before "port".
  EXPECT_EQ(json::to_compact(json::Value(d0.connection.options)), R"({"baud":921600,"port":"/dev/ttyUSB0"})");
  EXPECT_TRUE(d0.enabled);
  const DeviceSpec& d1 = config->devices[1];
  EXPECT_FALSE(d1.name.has_value());
  EXPECT_TRUE(d1.settings.is_null());
  EXPECT_FALSE(d1.enabled);
  // Reading accepted the null settings, but the later check does not. This configuration
  // round-trips although normalization would refuse it.
  EXPECT_FALSE(d1.check_settings_object().has_value());
  EXPECT_EQ(d1.check_settings_object().error(), "device settings must be an object");
  ASSERT_EQ(config->targets.size(), 2u);
  EXPECT_EQ(config->targets[0].algorithms.size(), 2u);
  EXPECT_EQ(config->targets[0].algorithms[1].id, "9x");
  EXPECT_EQ(config->targets[1].type.text(), "hand");
  EXPECT_FALSE(config->targets[1].side.has_value());
  ASSERT_TRUE(config->debug.has_value());
  EXPECT_EQ(config->debug->sample_rate, 10u);
  // "algorithms" and "other" are the two. The number under "other" is kept, because reading does
  // not ask for an object.
  EXPECT_EQ(config->extensions.size(), 2u);
  EXPECT_FALSE(config->data_root.has_value());

  const json::Value written = config->to_value();
  // The array `["hand"]` comes back as a full object with null or empty values for what was not
  // given. Keys are sorted by byte, which puts the underscore before the lowercase letters.
  EXPECT_EQ(
      json::to_compact(written["targets"][1]),
      R"({"_source_constraints":{},"algorithms":[],"name":null,"side":null,"source":null,"type":"hand"})");
  // A device is written differently: the absent name is left out altogether, while the null
  // settings are kept.
  EXPECT_EQ(
      json::to_compact(written["devices"][1]),
      R"({"connection":{"kind":"external"},"enabled":false,"settings":null,"side":"right","source":"glove.~.right","type":"glove"})");
  // The comparison is between records, not texts. The unknown "omit" and "x-note" were dropped by
  // the first read, and data_root is unset on both sides, so neither disturbs the equality.
  auto again = MovraConfig::from_value(written);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *config);
}

// An empty object is a valid configuration. Written back, it shows the three fields with null or
// empty lists, so the output is longer than the input but reads the same.
TEST(ConfigRecords, EmptyObjectGivesDefaults) {
  auto c = MovraConfig::from_value(parsed_json("{}"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->targets.empty());
  EXPECT_TRUE(c->devices.empty());
  EXPECT_FALSE(c->debug.has_value());
  EXPECT_TRUE(c->extensions.empty());
  EXPECT_EQ(json::to_compact(c->to_value()), R"({"debug":null,"devices":[],"targets":[]})");
  auto d = DebugConfig::from_value(parsed_json("{}"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->detail, "summary");
  // A debug section has no required field, so the empty array is as good as the empty object.
  EXPECT_EQ(*DebugConfig::from_value(parsed_json("[]")), *d);
  // By position the elements are modules, detail and sample rate, the order of the field table.
  auto arr = DebugConfig::from_value(parsed_json(R"([["device"], "full", 10])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->modules, std::vector<std::string>{"device"});
  EXPECT_EQ(arr->detail, "full");
  EXPECT_EQ(arr->sample_rate, 10u);
}

using Reader = json::Read<bool> (*)(const json::Value&);
// Gives the record types one common signature, so that a table entry can name its type through a
// plain function pointer. The record itself is dropped on success; only the error matters to the
// table.
template <class R>
json::Read<bool> reads(const json::Value& v) {
  auto r = R::from_value(v);
  if (!r) return std::unexpected(r.error());
  return true;
}

// Holds plain pointers to string literals, which outlive the tests. `name` becomes the last part
// of the test name and must be unique, with letters, digits or underscores only.
struct BadCase {
  const char* name;
  Reader read;
  const char* text;
  json::ReadErrorKind kind;
  const char* message;
};

class BadConfigurations : public ::testing::TestWithParam<BadCase> {};

// Compares the kind as well as the text. InvalidType, InvalidValue and Custom are separate
// outcomes that a caller can tell apart without parsing the message.
TEST_P(BadConfigurations, ReportTheFirstFault) {
  const auto& c = GetParam();
  auto r = c.read(parsed_json(c.text));
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().kind, c.kind) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << c.text;
}

using K = json::ReadErrorKind;
// Some entries hold two faults or sit just past a limit. "ConnectionSortsBeforeType" also has an
// empty type, but "connection" is visited first. "DeviceArrayOf2" reports length 3: the optional
// side counts as filled, and the required source at index 3 is missing. "DeviceArrayOf8" is one
// element past the seven fields. 4294967296 is 2^32, one more than a u32 holds, so it is an
// invalid value, whereas 10.0 and 1e1 are floating point and hence an invalid type, even though
// they equal whole numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, BadConfigurations,
    ::testing::Values(
        BadCase{"TopLevelArray", reads<MovraConfig>, "[]", K::InvalidType,
                "invalid type: sequence, expected struct MovraConfig"},
        BadCase{"NullTargets", reads<MovraConfig>, R"({"targets": null})", K::InvalidType,
                "invalid type: null, expected a sequence"},
        BadCase{"NullDevices", reads<MovraConfig>, R"({"devices": null})", K::InvalidType,
                "invalid type: null, expected a sequence"},
        BadCase{"ConnectionSortsBeforeType", reads<DeviceSpec>, R"({"type": "", "connection": 5})",
                K::InvalidType, "invalid type: integer `5`, expected struct ConnectionSpec"},
        BadCase{"DeviceMissingAll", reads<DeviceSpec>, "{}", K::MissingField, "missing field `type`"},
        BadCase{"DeviceTypeOnly", reads<DeviceSpec>, R"({"type": "glove"})", K::MissingField,
                "missing field `source`"},
        BadCase{"DeviceNoConnection", reads<DeviceSpec>, R"({"type": "glove", "source": "s"})",
                K::MissingField, "missing field `connection`"},
        BadCase{"DeviceTypeWithSpace", reads<DeviceSpec>,
                R"({"type": "a b", "source": "s", "connection": {"kind": "serial"}})", K::Custom,
                "invalid device type: a b"},
        BadCase{"DeviceEnabledNull", reads<DeviceSpec>,
                R"({"type": "g", "source": "s", "connection": {"kind": "k"}, "enabled": null})",
                K::InvalidType, "invalid type: null, expected a boolean"},
        BadCase{"DeviceArrayOf2", reads<DeviceSpec>, R"(["glove", null])", K::InvalidLength,
                "invalid length 3, expected struct DeviceSpec with 7 elements"},
        BadCase{"DeviceArrayOf4", reads<DeviceSpec>, R"(["glove", null, null, "s"])", K::InvalidLength,
                "invalid length 4, expected struct DeviceSpec with 7 elements"},
        BadCase{"DeviceArrayOf8", reads<DeviceSpec>,
                R"(["g", null, null, "s", {"kind": "k"}, null, true, 1])", K::InvalidLength,
                "invalid length 8, expected fewer elements in array"},
        BadCase{"SourceWithSlash", reads<DeviceSpec>,
                R"({"type": "g", "source": "a/b", "connection": {"kind": "k"}})", K::Custom,
                "invalid identifier segment: a/b"},
        BadCase{"SourceNoBreakSpace", reads<DeviceSpec>,
                "{\"type\": \"g\", \"source\": \"a\xC2\xA0"
                "b\", \"connection\": {\"kind\": \"k\"}}",
                K::Custom,
                "invalid identifier segment: a\xC2\xA0"
                "b"},
        BadCase{"ConnectionArray", reads<ConnectionSpec>, R"(["serial"])", K::InvalidType,
                "invalid type: sequence, expected struct ConnectionSpec"},
        BadCase{"ConnectionNoKind", reads<ConnectionSpec>, R"({"port": 1})", K::MissingField,
                "missing field `kind`"},
        BadCase{"ConnectionEmptyKind", reads<ConnectionSpec>, R"({"kind": ""})", K::Custom,
                "invalid connection type: "},
        BadCase{"ConnectionIdeographicSpace", reads<ConnectionSpec>, "{\"kind\": \"a\xE3\x80\x80\"}",
                K::Custom, "invalid connection type: a\xE3\x80\x80"},
        BadCase{
            "TargetOmit", reads<Target>, R"({"type": "hand", "omit": true})", K::UnknownField,
            "unknown field `omit`, expected one of `type`, `name`, `side`, `source`, `_source_constraints`, "
            "`algorithms`"},
        BadCase{"TargetSideTilde", reads<Target>, R"({"type": "hand", "side": "~"})", K::Custom,
                "invalid side: ~"},
        BadCase{"TargetSideDot", reads<Target>, R"({"type": "hand", "side": "l.r"})", K::Custom,
                "invalid side: l.r"},
        BadCase{"TargetNullConstraints", reads<Target>, R"({"type": "hand", "_source_constraints": null})",
                K::InvalidType, "invalid type: null, expected a map"},
        BadCase{"TargetArrayOf7", reads<Target>, R"(["hand", null, null, null, {}, [], 1])", K::InvalidLength,
                "invalid length 7, expected fewer elements in array"},
        BadCase{"TargetWrongKind", reads<Target>, "5", K::InvalidType,
                "invalid type: integer `5`, expected struct Target"},
        BadCase{"AlgorithmExtra", reads<TargetAlgorithm>, R"({"id": "a", "v": 1})", K::UnknownField,
                "unknown field `v`, expected `id`"},
        BadCase{"AlgorithmEmptyArray", reads<TargetAlgorithm>, "[]", K::InvalidLength,
                "invalid length 0, expected struct TargetAlgorithm with 1 element"},
        BadCase{"SampleRateFloat", reads<DebugConfig>, R"({"sample_rate": 10.0})", K::InvalidType,
                "invalid type: floating point `10.0`, expected u32"},
        BadCase{"SampleRateExponent", reads<DebugConfig>, R"({"sample_rate": 1e1})", K::InvalidType,
                "invalid type: floating point `10.0`, expected u32"},
        BadCase{"SampleRateTooLarge", reads<DebugConfig>, R"({"sample_rate": 4294967296})", K::InvalidValue,
                "invalid value: integer `4294967296`, expected u32"},
        BadCase{"SampleRateNegative", reads<DebugConfig>, R"({"sample_rate": -1})", K::InvalidValue,
                "invalid value: integer `-1`, expected u32"},
        BadCase{"DebugExtra", reads<DebugConfig>, R"({"level": 1})", K::UnknownField,
                "unknown field `level`, expected one of `modules`, `detail`, `sample_rate`"},
        BadCase{"DebugArrayOf4", reads<DebugConfig>, R"([[], "full", 1, 2])", K::InvalidLength,
                "invalid length 4, expected fewer elements in array"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading from text adds the place to the message. Column 30 is the brace that closes the device
// object: `"glove"` fills columns 23 to 29, and only at the end of the object is it known that
// "source" will not come.
TEST(ConfigRecords, ReadingFromTextReportsPositions) {
  auto r = json::read_text("{\"devices\": [{\"type\": \"glove\"}]}",
                           [](const json::Node& n) { return MovraConfig::from_value(n); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing field `source` at line 1 column 30");
}

// Numbers, nested arrays and an explicit null all survive under unknown keys; "nul" stays a member
// with a null value and is not dropped.
TEST(ConfigRecords, ExtensionsAndSettingsAreKeptUnchanged) {
  auto c = MovraConfig::from_value(parsed_json(R"({"algorithms": {"a": [1, 2.5]}, "zz": 3, "nul": null})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(json::to_compact(json::Value(c->extensions)),
            R"({"algorithms":{"a":[1,2.5]},"nul":null,"zz":3})");
  // "debug" is a field and not an extension, so here null means that there is no section.
  EXPECT_FALSE(MovraConfig::from_value(parsed_json(R"({"debug": null})"))->debug.has_value());
}

// The third input breaks all three rules and reports the detail. In the fourth, "device" is known,
// "network" is the first unknown module, and neither "y" nor the zero rate is reached. A rate of 1
// is the smallest accepted.
TEST(DebugConfigValidate, ChecksDetailModulesAndRateInOrder) {
  struct Case {
    const char* text;
    const char* failure;  // nullptr: valid
  } cases[] = {
      {R"({})", nullptr},
      {R"({"modules": ["transport", "device", "capture", "calibration", "retargeting", "output"], "sample_rate": 1})",
       nullptr},
      {R"({"detail": "Full", "modules": ["x"], "sample_rate": 0})",
       "invalid debug detail \"Full\"; expected one of: summary, full"},
      {R"({"modules": ["device", "network", "y"], "sample_rate": 0})",
       "invalid debug module \"network\"; expected one of: transport, device, capture, calibration, "
       "retargeting, "
       "output"},
      {R"({"sample_rate": 0})", "debug sample_rate must be a positive integer or None"},
      // Outside text in the quoted form: nothing raw reaches the message.
      {R"({"detail": "full\n\u001b[2J\u0000x\u0085"})",
       "invalid debug detail \"full\\n\\u{1b}[2J\\0x\\u{85}\"; expected one of: summary, full"},
      {R"({"modules": ["dev\"ice\\\r"]})",
       "invalid debug module \"dev\\\"ice\\\\\\r\"; expected one of: transport, device, capture, "
       "calibration, "
       "retargeting, output"},
  };
  for (const auto& c : cases) {
    auto d = DebugConfig::from_value(parsed_json(c.text));
    // Reading has to succeed for the faulty inputs too: an unknown detail is still a string, and
    // zero is still a u32.
    ASSERT_TRUE(d.has_value()) << c.text;
    auto v = d->validate();
    // A null `failure` marks an input that must pass; the other branch needs the result to hold an
    // error before its text is read.
    if (!c.failure) {
      EXPECT_TRUE(v.has_value()) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error(), c.failure);
    }
  }
}

// "Skeleton" passes because the reserved name is compared with its case. Two inputs add an empty
// algorithm id to a bad name and still report the name, which fixes the order. In the last, "ok"
// passes and the id with a non-ASCII letter fails; the message does not say which id was at fault.
TEST(TargetValidate, ReservedNameIdentityAndAlgorithmIds) {
  struct Case {
    const char* text;
    const char* failure;
  } cases[] = {
      {R"({"type": "hand", "name": "h", "side": "left", "algorithms": [{"id": "hand-retarget_v1.2"}]})",
       nullptr},
      {R"({"type": "hand", "name": "Skeleton"})", nullptr},
      {R"({"type": "hand", "name": "skeleton", "algorithms": [{"id": ""}]})",
       "reserved target name skeleton"},
      {R"({"type": "hand", "name": "a.b", "algorithms": [{"id": ""}]})",
       "invalid target identifier: invalid identifier segment: a.b"},
      {R"({"type": "hand", "algorithms": [{"id": "ok"}, {"id": "h\u00e5nd"}, {"id": "-x"}]})",
       "target algorithm id must be a non-empty ASCII package identifier"},
  };
  for (const auto& c : cases) {
    auto t = Target::from_value(parsed_json(c.text));
    // The name "a.b" and the empty id are read as plain strings, so these faults show only in
    // validate.
    ASSERT_TRUE(t.has_value()) << c.text;
    auto v = t->validate();
    if (!c.failure) {
      EXPECT_TRUE(v.has_value()) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error(), c.failure);
    }
  }
}

}  // namespace
}  // namespace movra
