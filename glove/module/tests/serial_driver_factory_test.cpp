// The serial driver factory over device records: what it builds and in
// which order, the direct glove's capabilities, and the receiver settings'
// refusals with and without the device's source.
#include "glove/module/serial_driver_factory.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/registry/kinds.hpp"
#include "glove/module/capabilities.hpp"
#include "glove/serial/receiver/driver/driver.hpp"

namespace movra {
namespace {

// The record is joined as text, so `settings` must be a complete JSON value and `source` goes in
// unescaped. Passing "glove.a.left" and {"side":"left"} gives a serial glove record whose settings
// member is that object.
DeviceSpec device(const char* source, const char* settings) {
  json::Value record =
      json::parse(std::string(R"({"type":"glove","source":")") + source +
                  R"(","connection":{"kind":"serial","port":"/dev/null"},"settings":)" + settings + "}")
          .value();
  // A record that DeviceSpec itself refuses is a mistake in the test input, so it throws here and
  // never reaches the factory. Refusal cases therefore have to be wrong only in ways this read
  // lets through.
  auto read = DeviceSpec::from_value(record);
  if (!read) throw std::runtime_error(read.error().message());
  return std::move(*read);
}

// `side` and `sn` are quoted here but `receiver` is pasted in as it is, so a case can put any JSON
// value there, such as [] in place of an object.
std::string receiver_settings(const char* side, const char* sn, const char* receiver) {
  return std::string(R"({"side":")") + side + R"(","canonical_sn":")" + sn + R"(","receiver":)" + receiver +
         "}";
}

// The route name repeats the canonical_sn because the factory refuses a receiver glove in which
// the two differ. The receiver_sn is derived from the physical_id, so gloves that share a receiver
// also agree on its serial: "b" gives "R-b".
DeviceSpec receiver_glove(const char* source, const char* side, const char* sn, const char* physical_id) {
  const std::string receiver = std::string(R"({"physical_id":")") + physical_id + R"(","receiver_sn":"R-)" +
                               physical_id + R"(","route_name":")" + sn + R"(","stream_id":1})";
  // The temporary settings string lives until the end of this full expression, so the pointer
  // stays valid while device() reads it.
  return device(source, receiver_settings(side, sn, receiver.c_str()).c_str());
}

// The tests build drivers and look at them without connecting, so the lock is made around a null
// factory.
std::shared_ptr<SerialFactoryLock> unused_factory() { return make_serial_factory_lock(nullptr); }

// The input mixes both kinds on purpose and names receiver b before a, so that keeping the input
// order would fail the test.
TEST(SerialDriverFactory, DirectGlovesFirstThenReceiversByPhysicalId) {
  const std::vector<DeviceSpec> devices = {
      device("glove.a.left", R"({"side":"left"})"),
      receiver_glove("glove.r1.left", "left", "G1", "b"),
      receiver_glove("glove.r2.right", "right", "G2", "b"),
      device("glove.b.right", R"({"side":"right"})"),
      receiver_glove("glove.r3.left", "left", "G3", "a"),
  };
  auto built = serial_driver_factory(devices, unused_factory());
  ASSERT_TRUE(built) << built.error().message();
  std::vector<std::string> ids;
  for (const auto& physical : *built) ids.push_back(physical->id());
  // Five devices give four drivers, since r1 and r2 share receiver b. A direct driver's id is
  // "source." plus its source and keeps configuration order; a receiver's id is its bare
  // physical_id, and these are sorted.
  EXPECT_EQ(ids, (std::vector<std::string>{"source.glove.a.left", "source.glove.b.right", "a", "b"}));

  const auto& direct = (*built)[0]->outputs();
  ASSERT_EQ(direct.size(), 1u);
  const TypedRegistry& capabilities = direct[0].capabilities;
  const auto serial = capabilities.all<SerialControlCapabilityKind>();
  const auto haptics = capabilities.all<HapticsControlCapabilityKind>();
  // The counts are asserted, not just expected, because the checks below index element 0.
  ASSERT_EQ(serial.size(), 1u);
  ASSERT_EQ(haptics.size(), 1u);
  EXPECT_EQ(serial[0].key(), "default");
  EXPECT_EQ(serial[0].provider().text(), "glove.serial");
  EXPECT_EQ(haptics[0].key(), "default");
  EXPECT_EQ(serial[0].value()->handle().source(), "glove.a.left");
  EXPECT_EQ(haptics[0].value()->source(), "glove.a.left");
  EXPECT_FALSE(haptics[0].value()->transport_failed()->load());
  // Not connected: no live link behind either capability.
  EXPECT_FALSE(haptics[0].value()->is_live());
  EXPECT_EQ(haptics[0].value()->upgrade().error().kind(), 0);

  // The receiver b serves its two gloves in configuration order, with empty
  // capability registries.
  const auto& receiver = (*built)[3]->outputs();
  // Index 3 is the last driver in the order checked above. Its outputs follow the device list,
  // where r1 with G1 comes before r2 with G2.
  ASSERT_EQ(receiver.size(), 2u);
  EXPECT_EQ(receiver[0].record.source.text(), "glove.r1.left");
  EXPECT_EQ(receiver[1].record.source.text(), "glove.r2.right");
  EXPECT_TRUE(receiver[0].capabilities.all<SerialControlCapabilityKind>().empty());
  EXPECT_TRUE(receiver[0].capabilities.all<HapticsControlCapabilityKind>().empty());

  // An empty device list is a success with no drivers, not an error.
  EXPECT_TRUE(serial_driver_factory({}, unused_factory())->empty());
}

TEST(SerialDriverFactory, AReceiverGroupIsJudgedByTheReceiverDriver) {
  // Three gloves on one receiver reach the driver, which serves at most two;
  // its refusal belongs to the group, not to one glove.
  const std::vector<DeviceSpec> three = {
      receiver_glove("glove.r1.left", "left", "G1", "a"),
      receiver_glove("glove.r2.right", "right", "G2", "a"),
      receiver_glove("glove.r3.left", "left", "G3", "a"),
  };
  auto refused = serial_driver_factory(three, unused_factory());
  ASSERT_FALSE(refused);
  // The label names a device only when that one device is at fault, so a refusal of the whole
  // group leaves it unset.
  EXPECT_EQ(refused.error().label(), std::nullopt);
  // Comparing with the receiver driver's own constant checks that the factory passes the driver's
  // text on unchanged.
  EXPECT_EQ(refused.error().message(), kReceiverSourceCountInvalid);
}

TEST(SerialDriverFactory, ReceiverSettingsRefusals) {
  // `message` is the full expected error text, or "ok" for settings that must be accepted.
  struct Case {
    std::string settings;
    std::string message;
  };
  // Side and canonical_sn are fixed at "left" and "G1", so these cases differ only in the receiver
  // member.
  auto with_receiver = [](const char* receiver) { return receiver_settings("left", "G1", receiver); };
  // One text covers every way stream_id can be wrong: out of range, not written as an integer, a
  // string, or absent.
  const std::string unsigned_byte = "receiver settings stream_id must be an unsigned byte";
  // 255 is the largest id accepted, with 256 and -1 just outside the range. 3.0 and 1e2 are whole
  // numbers within it, yet are refused for being written as floats. Route name "g1" against "G1"
  // shows that the match is case-sensitive. The last two cases spell out their settings because
  // receiver_settings() always supplies side and canonical_sn.
  const Case cases[] = {
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":255})"), "ok"},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":256})"),
       unsigned_byte},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":-1})"),
       unsigned_byte},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":3.0})"),
       unsigned_byte},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":1e2})"),
       unsigned_byte},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":"1"})"),
       unsigned_byte},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"G1"})"), unsigned_byte},
      {with_receiver(R"([])"), "receiver settings must be an object"},
      {with_receiver(R"({"physical_id":"","receiver_sn":"R","route_name":"G1","stream_id":1})"),
       "receiver settings physical_id must be a non-empty string"},
      {with_receiver(R"({"physical_id":"a","route_name":"G1","stream_id":1})"),
       "receiver settings receiver_sn must be a non-empty string"},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":7,"stream_id":1})"),
       "receiver settings route_name must be a non-empty string"},
      {with_receiver(R"({"physical_id":"a","receiver_sn":"R","route_name":"g1","stream_id":1})"),
       "receiver route_name must match the glove canonical_sn"},
      {R"({"canonical_sn":"G1","receiver":{"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":1}})",
       "receiver glove settings require side"},
      {R"({"side":"left","receiver":{"physical_id":"a","receiver_sn":"R","route_name":"G1","stream_id":1}})",
       "receiver glove settings require canonical_sn"},
  };
  for (const Case& c : cases) {
    const std::vector<DeviceSpec> devices = {device("glove.g.left", c.settings.c_str())};
    auto built = serial_driver_factory(devices, unused_factory());
    if (c.message == "ok") {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(built) << built.error().message();
      continue;
    }
    // This stops the test at the first case wrongly accepted, because the checks below need a
    // result that holds an error.
    ASSERT_FALSE(built) << c.settings;
    EXPECT_EQ(built.error().message(), c.message) << c.settings;
    EXPECT_EQ(built.error().label(), "glove.g.left") << c.settings;
  }

  // A blank in physical_id passes the settings read and fails the group,
  // which belongs to no one device.
  const std::vector<DeviceSpec> blank = {receiver_glove("glove.g.left", "left", "G1", "a b")};
  auto refused = serial_driver_factory(blank, unused_factory());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid identifier segment: a b");
  EXPECT_EQ(refused.error().label(), std::nullopt);
}

}  // namespace
}  // namespace movra
