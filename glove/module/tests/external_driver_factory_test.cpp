// The external glove's driver factory: each entry checked, its input
// registered.
#include "glove/module/external_driver_factory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/registry/kinds.hpp"
#include "glove/external/driver.hpp"
#include "glove/external/testing/external_device.hpp"

namespace movra {
namespace {

using testing::external_device;

TEST(ExternalGloveFactory, ChecksEachEntryAndRegistersItsInput) {
  struct Case {
    DeviceSpec device;
    const char* message;
  };
  // A valid entry plus one option, so that the option alone causes the refusal.
  DeviceSpec with_options = external_device("glove.main.left", "left");
  with_options.connection.options["port"] = "x";
  // A source side of "~" meets two different checks. With settings side "left" the two disagree
  // and the source message is given; with no side in the settings they agree, and the demand for a
  // side refuses the entry.
  const Case cases[] = {
      {external_device("glove.main.left", "left", "serial"),
       "glove external driver does not support connection type serial"},
      {with_options, "external connection does not accept options"},
      {external_device("glove.main.~", "left"),
       "glove source must be glove.<name>.<side> and match settings.side"},
      {external_device("glove.main.left", std::nullopt),
       "glove source must be glove.<name>.<side> and match settings.side"},
      {external_device("glove.main.right", "left"),
       "glove source must be glove.<name>.<side> and match settings.side"},
      {external_device("glove.main.~", std::nullopt), "external glove config requires side: left or right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A valid glove comes first, so the label must name the entry at fault and not simply the
    // first one, and the good device is not returned on its own.
    const DeviceSpec devices[] = {external_device("glove.a.left", "left"), c.device};
    auto built = external_driver_factory(devices);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(built.error().label(), std::optional<std::string>(c.device.source.text()));
  }

  const DeviceSpec devices[] = {external_device("glove.main.left", "left")};
  auto built = external_driver_factory(devices);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 1u);
  const PhysicalDevice& device = *built->front();
  // The device id is the source text with "source." in front.
  EXPECT_EQ(device.id(), "source.glove.main.left");
  ASSERT_EQ(device.outputs().size(), 1u);
  // The input is looked up by its kind and the name "default".
  auto inputs = device.outputs()[0].capabilities.registrations<ExternalFrameInputCapabilityKind>("default");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].provider.text(), "glove.external");
  // Checked while built still holds the device.
  EXPECT_TRUE(inputs[0].value->input().is_alive());
}

}  // namespace
}  // namespace movra
