// Reading a direct glove's settings, and the checks a declaration passes
// before a driver is built.
#include "glove/serial/direct/driver/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "glove/serial/direct/driver/testing/driver_access.hpp"
#include "glove/serial/direct/driver/tests/direct_rig.hpp"

namespace movra {
namespace {

using Access = SerialGloveDriverTestAccess;

// Takes literals the tests know to be valid JSON, so .value() is called without a check; a typo in
// a literal stops here and is not mistaken for a refusal by GloveSettings.
json::Value parse(const std::string& text) { return json::parse(text).value(); }

struct Refusal {
  std::string settings;
  std::string message;
};

// Rows with more than one fault pin which rule speaks first. The last row has a null device_type
// and an empty model, and device_type is the one named. The row lacking both side and canonical_sn
// is refused as incomplete, so completeness comes before the demand for a side.
TEST(GloveSettingsTest, RefusalsInRuleOrder) {
  const std::vector<Refusal> cases = {
      {R"({"side": "Left"})", "glove settings require side: left or right"},
      {R"({"side": 1})", "glove settings side must be a string"},
      {R"({"side": "left", "canonical_sn": ""})", "glove settings canonical_sn must be a non-empty string"},
      {R"({"side": "left", "canonical_sn": 5})", "glove settings canonical_sn must be a non-empty string"},
      {R"({"side": "left", "canonical_sn": "SN1"})",
       "resolved Direct glove identity settings must be complete"},
      {R"({"side": "left", "canonical_sn": "SN1", "device_type": "glove", "model": "m", "firmware_version": "1"})",
       "resolved glove identity settings must be complete"},
      {R"({"device_type": "glove", "model": "m", "firmware_version": "1", "hand_source": "factory"})",
       "resolved glove identity settings must be complete"},
      {R"({"canonical_sn": "SN1", "device_type": "glove", "model": "m", "firmware_version": "1",
           "hand_source": "factory"})",
       "resolved glove identity settings require side"},
      {R"({"side": "left", "canonical_sn": "SN1", "device_type": "glove", "model": "", "firmware_version": "1",
           "hand_source": "factory"})",
       "glove settings model must be a non-empty string"},
      {R"({"side": "left", "canonical_sn": "SN1", "device_type": null, "model": "", "firmware_version": "1",
           "hand_source": "factory"})",
       "glove settings device_type must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto parsed = GloveSettings::parse(parse(c.settings));
    // Has to be an ASSERT: error() may be read only when the parse failed.
    ASSERT_FALSE(parsed) << c.settings;
    EXPECT_EQ(parsed.error().message(), c.message) << c.settings;
    // A settings refusal stands alone, with no underlying error chained behind it.
    EXPECT_EQ(parsed.error().source(), nullptr);
  }
}

TEST(GloveSettingsTest, AcceptedForms) {
  auto empty = GloveSettings::parse(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GloveSettings{});

  // A glove behind a receiver may carry its serial number alone.
  auto routed = GloveSettings::parse(parse(R"({"side": "left", "canonical_sn": "SN1", "receiver": null})"));
  // The same side and serial number without the receiver key are refused in RefusalsInRuleOrder.
  // The key's presence is what lets them through, even with a null value.
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->canonical_sn, "SN1");
  // A lone serial number stays in its own field and does not produce a partly filled identity.
  EXPECT_FALSE(routed->identity);

  auto full = GloveSettings::parse(testing::full_identity_settings());
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_TRUE(full->identity);
  EXPECT_EQ(full->identity->canonical_sn, "OGM-SIM-0001");
  EXPECT_EQ(full->identity->firmware_version, "1.4.2");
  EXPECT_EQ(full->identity->hand, GloveSide::Right);
  EXPECT_EQ(full->identity->hand_source, "factory");
}

TEST(SerialGloveDriverTest, SourceSideMustMatchSettings) {
  auto factory = make_serial_factory_lock(std::make_unique<testing::SimulatedSerialFactory>());
  const json::Value connection = {{"kind", "serial"}, {"port", "/dev/null"}};
  struct Case {
    std::string source;
    json::Value settings;
  };
  // Three ways to disagree: two different sides, a "~" source with a side in the settings, and a
  // sided source with none in the settings.
  const std::vector<Case> refused = {
      {"glove.g.left", json::Value{{"side", "right"}}},
      {"glove.g.~", json::Value{{"side", "left"}}},
      {"glove.g.left", json::Value::object()},
  };
  for (const auto& c : refused) {
    auto built = SerialGloveDriver::create(testing::glove_spec(c.source, c.settings, connection), factory);
    ASSERT_FALSE(built) << c.source;
    EXPECT_EQ(built.error().message(), "glove source must be glove.<name>.<side> and match settings.side");
  }
  // A side of 3 does not match "left" either, yet the settings' own message comes back: settings
  // are parsed before the source is compared with them.
  auto settings_error = SerialGloveDriver::create(
      testing::glove_spec("glove.g.left", json::Value{{"side", 3}}, connection), factory);
  ASSERT_FALSE(settings_error);
  EXPECT_EQ(settings_error.error().message(), "glove settings side must be a string");

  // No side anywhere: accepted, with no decoder until the side is known.
  auto unsided =
      SerialGloveDriver::create(testing::glove_spec("glove.g.~", json::Value::object(), connection), factory);
  // Guards the double dereferences below, where the first star unwraps the result and the second
  // the driver pointer.
  ASSERT_TRUE(unsided) << unsided.error().message();
  EXPECT_FALSE(Access::frame_processor(**unsided)->lock("test")->decoder);
  EXPECT_FALSE(Access::connected(**unsided));
  EXPECT_FALSE(Access::has_broker(**unsided));
  const DeviceStatus status = (*unsided)->build_status();
  EXPECT_FALSE(status.connected);
  EXPECT_TRUE(status.stale);
  // The range from 0 up to 5 fits a small elapsed time and would reject a Unix epoch time.
  EXPECT_LT(status.timestamp, 5.0);
  EXPECT_GE(status.timestamp, 0.0);
  EXPECT_EQ(status.reconnect_count, 0u);
}

}  // namespace
}  // namespace movra
