/*
 * Checks the JSON that DeviceStatus and DeviceHealth produce. One filled sample status is copied
 * and altered for each case, then examined in two forms: the text from to_json_text(), compared
 * byte for byte, and the value from serialize(), compared by its members. The two forms order
 * their keys differently, so they are matched against each other only after the text has been
 * parsed. The condensed health record is built from the same sample.
 */
#include "core/models/status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/json/reader.hpp"

namespace movra {
namespace {

// JSON has no spelling for NaN, so this value drives the cases that expect null.
constexpr double kNanTimestamp = std::numeric_limits<double>::quiet_NaN();

// Leaves `fields` empty, so an expected text ends in an empty object unless its case adds entries.
DeviceStatus glove_status() {
  DeviceStatus s;
  s.device_type = "glove";
  s.connected = true;
  s.stale = false;
  s.timestamp = 12.5;
  s.last_error = "port closed";
  s.reconnect_count = 2;
  return s;
}

TEST(DeviceStatus, TextFormInFieldOrder) {
  struct Case {
    const char* label;
    DeviceStatus status;
    const char* text;
  };
  DeviceStatus no_error = glove_status();
  no_error.last_error.reset();
  DeviceStatus nan_time = glove_status();
  nan_time.timestamp = kNanTimestamp;
  DeviceStatus with_fields = glove_status();
  // Keys go in as zeta before alpha, and b before a inside, so output in insertion order would not
  // match the expected text.
  with_fields.fields["zeta"] = 1;
  with_fields.fields["alpha"] = json::Value{{"b", 2}, {"a", 1}};

  const Case cases[] = {
      {"full", glove_status(),
       R"({"device_type":"glove","connected":true,"stale":false,"timestamp":12.5,"last_error":"port closed",)"
       R"("reconnect_count":2,"fields":{}})"},
      {"no last error is null", no_error,
       R"({"device_type":"glove","connected":true,"stale":false,"timestamp":12.5,"last_error":null,)"
       R"("reconnect_count":2,"fields":{}})"},
      {"NaN timestamp is null", nan_time,
       R"({"device_type":"glove","connected":true,"stale":false,"timestamp":null,"last_error":"port closed",)"
       R"("reconnect_count":2,"fields":{}})"},
      {"fields in key order", with_fields,
       R"({"device_type":"glove","connected":true,"stale":false,"timestamp":12.5,"last_error":"port closed",)"
       R"("reconnect_count":2,"fields":{"alpha":{"a":1,"b":2},"zeta":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.to_json_text(), c.text) << c.label;
  }
}

TEST(DeviceStatus, ValueFormHoldsTheSameMembersInKeyOrder) {
  DeviceStatus nan_time = glove_status();
  nan_time.timestamp = kNanTimestamp;
  nan_time.last_error.reset();
  nan_time.fields["k"] = "v";
  for (const DeviceStatus& status : {glove_status(), nan_time}) {
    const json::Value value = status.serialize();
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "device_type", "fields", "last_error",
                                              "reconnect_count", "stale", "timestamp"}));
    // Same content as the text form.
    auto from_text = json::parse(status.to_json_text());
    ASSERT_TRUE(from_text.has_value());
    // The NaN case can be compared because both forms already hold null there; a NaN kept as a
    // number would not equal itself.
    EXPECT_EQ(value, *from_text);
  }
  const json::Value nan_value = nan_time.serialize();
  EXPECT_TRUE(nan_value.at("timestamp").is_null());
  EXPECT_TRUE(nan_value.at("last_error").is_null());
  EXPECT_TRUE(nan_value.at("reconnect_count").is_number_unsigned());
}

TEST(DeviceHealth, CondensesTheStatus) {
  DeviceStatus status = glove_status();
  // With both flags true, a health record that took one flag as the opposite of the other would
  // fail.
  status.stale = true;
  EXPECT_EQ(DeviceHealth::from_status(status), (DeviceHealth{true, true, "port closed"}));
  EXPECT_EQ(DeviceHealth::from_status(status).to_json_text(),
            R"({"connected":true,"stale":true,"last_error":"port closed"})");

  status.last_error.reset();
  EXPECT_EQ(DeviceHealth::from_status(status).to_json_text(),
            R"({"connected":true,"stale":true,"last_error":null})");
  // The entry of a device without any status.
  EXPECT_EQ((DeviceHealth{false, true, std::nullopt}).to_json_text(),
            R"({"connected":false,"stale":true,"last_error":null})");
}

}  // namespace
}  // namespace movra
