// The device record as the glove preparation reads a normalized device
// object: defaults of the optional fields, members in key order, and the
// array form's lengths.
#include <gtest/gtest.h>

#include "core/config/records.hpp"
#include "core/json/reader.hpp"

namespace movra {
namespace {

// A text that does not parse marks the test as failed but does not stop it. The null value then
// stands in, so the empty result is never dereferenced.
json::Read<DeviceSpec> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return DeviceSpec::from_value(value ? *value : json::Value());
}

// Explicit nulls for name and side count as absent, and the unknown "x-extra" is skipped. Absent
// settings stay null and the device is enabled, from the initial values in DeviceSpec::from_value.
TEST(DeviceSpecReading, TypeSourceAndConnectionAloneTakeTheDefaults) {
  auto device_spec = read(R"({"type": "glove", "source": "glove.~.~", "connection": {"kind": "serial"},
                      "name": null, "side": null, "x-extra": [1, {"a": 2}]})");
  // Has to be an ASSERT: the lines below dereference the result, which holds no record after a
  // failed read.
  ASSERT_TRUE(device_spec) << device_spec.error().message();
  EXPECT_FALSE(device_spec->name);
  EXPECT_FALSE(device_spec->side);
  EXPECT_TRUE(device_spec->settings.is_null());
  EXPECT_TRUE(device_spec->enabled);

  // Settings are taken as they are, whatever their kind.
  auto with_settings =
      read(R"({"type": "glove", "source": "s", "connection": {"kind": "serial"}, "settings": [1]})");
  ASSERT_TRUE(with_settings) << with_settings.error().message();
  // An array is no valid setting, yet it survives reading unchanged; check_settings_object is what
  // would refuse it.
  EXPECT_EQ(with_settings->settings, json::Value::array({1}));
}

// Object members are visited in key order and absent fields are looked for afterwards. For arrays
// the reported length is the index of the first required field without an element. `["glove"]`
// fills type, the optional name and side count as filled, and source at index 3 is missing, so the
// message says 3 and not 1. `[]` already fails at type, index 0.
TEST(DeviceSpecReading, RefusalsInKeyOrderAndByArrayLength) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type": "g", "source": "s", "connection": {"kind": "k"}, "enabled": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type": "g", "source": "s", "connection": "serial"})",
       "invalid type: string \"serial\", expected struct ConnectionSpec"},
      // "type" is visited before the missing "connection" is noticed.
      {R"({"type": 5, "source": "s"})", "invalid type: integer `5`, expected a string"},
      {R"({"connection": {"kind": "k"}})", "missing field `type`"},
      {R"({"type": "g", "source": "s", "connection": {"kind": "k"}, "name": 3})",
       "invalid type: integer `3`, expected a string"},
      {"[]", "invalid length 0, expected struct DeviceSpec with 7 elements"},
      {R"(["glove"])", "invalid length 3, expected struct DeviceSpec with 7 elements"},
      {R"(["glove", null, null])", "invalid length 3, expected struct DeviceSpec with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct DeviceSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto device_spec = read(c.text);
    ASSERT_FALSE(device_spec);
    EXPECT_EQ(device_spec.error().message(), c.message);
  }
}

// Five elements reach the last required field, connection at index 4, which is the shortest array
// a device accepts. Settings and enabled, at indexes 5 and 6, keep their defaults.
TEST(DeviceSpecReading, ArrayFormFillsTheFieldsItLacks) {
  auto device_spec = read(R"(["glove", "g", "left", "glove.g.left", {"kind": "serial", "port": "/dev/x"}])");
  ASSERT_TRUE(device_spec) << device_spec.error().message();
  EXPECT_EQ(device_spec->name, "g");
  EXPECT_EQ(device_spec->side, "left");
  EXPECT_TRUE(device_spec->settings.is_null());
  EXPECT_TRUE(device_spec->enabled);
}

}  // namespace
}  // namespace movra
