/*
 * Checks how a device catalog is built from a configuration, how its entries print as JSON, and
 * how a copy is taken out of a locked runtime. Configuration texts pass through config_from() into
 * build_device_catalog(), and the result is compared as whole text or entry by entry. FakeRuntime
 * stands in for the runtime in the copying tests: its lock() either hands out a guard over the
 * kept catalog or returns a refusal.
 */
#include "core/models/device_catalog.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "platform/invariant.hpp"
#include "platform/mutex.hpp"

namespace movra {
namespace {

// The EXPECT checks record a failure without stopping, so each step has a fallback: an empty
// object after a parse error, a default configuration after a read error. The caller gets a usable
// value and the test is still marked as failed.
MovraConfig config_from(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto config = MovraConfig::from_value(value ? *value : json::Value::object());
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config ? std::move(*config) : MovraConfig{};
}

TEST(DeviceCatalog, JsonTextOfConfigurations) {
  struct Case {
    const char* label;
    const char* config;
    const char* catalog;
  };
  // A target id reads type.name.side, with ~ for an absent part: a left hand without a name gives
  // "hand.~.left", the gripper "aux" without a side gives "gripper.aux.~". In the last case the
  // target without a source and the one bound to "A" appear under neither device, because sources
  // are matched exactly, case included.
  const Case cases[] = {
      {"no devices", R"({})", "[]"},
      {"device without name, side or targets",
       R"({"devices":[{"type":"glove","source":"g","connection":{"kind":"serial"}}]})",
       R"([{"type":"glove","name":null,"side":null,"source_id":"g","targets":[]}])"},
      {"disabled device has no entry",
       R"({"devices":[
            {"type":"glove","source":"off","connection":{"kind":"serial"},"enabled":false},
            {"type":"glove","name":"b","side":"right","source":"on","connection":{"kind":"external"}}]})",
       R"([{"type":"glove","name":"b","side":"right","source_id":"on","targets":[]}])"},
      {"two targets in configuration order",
       R"({"devices":[{"type":"glove","name":"g1","side":"left","source":"glove.g1.left",
                       "connection":{"kind":"serial"}}],
           "targets":[{"type":"hand","side":"left","source":"glove.g1.left"},
                      {"type":"gripper","name":"aux","source":"glove.g1.left"}]})",
       R"([{"type":"glove","name":"g1","side":"left","source_id":"glove.g1.left","targets":[)"
       R"({"type":"hand","name":null,"side":"left","target_id":"hand.~.left"},)"
       R"({"type":"gripper","name":"aux","side":null,"target_id":"gripper.aux.~"}]}])"},
      {"targets go to their own source only",
       R"({"devices":[{"type":"glove","source":"a","connection":{"kind":"serial"}},
                      {"type":"glove","source":"b","connection":{"kind":"serial"}}],
           "targets":[{"type":"hand","name":"tb","source":"b"},
                      {"type":"hand","name":"unbound"},
                      {"type":"hand","name":"other-case","source":"A"},
                      {"type":"hand","name":"ta","source":"a"}]})",
       R"([{"type":"glove","name":null,"side":null,"source_id":"a","targets":[)"
       R"({"type":"hand","name":"ta","side":null,"target_id":"hand.ta.~"}]},)"
       R"({"type":"glove","name":null,"side":null,"source_id":"b","targets":[)"
       R"({"type":"hand","name":"tb","side":null,"target_id":"hand.tb.~"}]}])"},
  };
  for (const Case& c : cases) {
    // The label names the failing row, and the remaining rows still run.
    EXPECT_EQ(device_catalog_json(build_device_catalog(config_from(c.config))), c.catalog) << c.label;
  }
}

TEST(DeviceCatalog, EntriesCopyTheConfiguredValues) {
  const MovraConfig config = config_from(
      R"({"devices":[{"type":"glove","name":"n","side":"left","source":"s","connection":{"kind":"serial"}}],
          "targets":[{"type":"hand","name":"h","side":"left","source":"s"}]})");
  const DeviceCatalog catalog = build_device_catalog(config);
  // Stops the test on a wrong size, since the checks below index the first entry.
  ASSERT_EQ(catalog.size(), 1u);
  // The builder and the single-entry factory must agree; the factory takes the whole configuration
  // because the targets are listed there and not in the device.
  EXPECT_EQ(catalog[0], DeviceCatalogSource::from_device(config, config.devices[0]));
  EXPECT_EQ(catalog[0].type, "glove");
  EXPECT_EQ(catalog[0].source_id, "s");
  ASSERT_EQ(catalog[0].targets.size(), 1u);
  const DeviceCatalogTarget& target = catalog[0].targets[0];
  EXPECT_EQ(target, DeviceCatalogTarget::from_target(config.targets[0]));
  EXPECT_EQ(target.target_id, TargetId::from_target(config.targets[0]));
  EXPECT_EQ(target.target_id.text(), "hand.h.left");
  // The single-entry answers are the same objects as inside the array.
  EXPECT_EQ(catalog[0].to_json_text(),
            R"({"type":"glove","name":"n","side":"left","source_id":"s","targets":[)" +
                target.to_json_text() + "]}");
  EXPECT_EQ(target.to_json_text(), R"({"type":"hand","name":"h","side":"left","target_id":"hand.h.left"})");
}

TEST(DeviceCatalog, TargetThatFailsItsIdentityIsABrokenInvariant) {
  // Built directly as an aggregate, so no configuration reader sees the name. "a.b" contains the
  // dot that separates the parts of an id.
  const Target bad{*TargetType::create("hand"), "a.b", std::nullopt, std::nullopt, {}, {}};
  try {
    (void)DeviceCatalogTarget::from_target(bad);
    // Reached only when nothing was thrown. FAIL() returns from the test, so control does not go
    // on to the handler.
    FAIL() << "expected an invariant failure";
  } catch (const InvariantFailure& e) {
    // Compares the characters; EXPECT_EQ on two C strings would compare pointers.
    EXPECT_STREQ(e.what(), "target id inputs must be valid");
  }
}

// A stand-in for the instance runtime: admission by close state in front of
// a lock over the state that keeps the catalog.
struct FakeRuntime {
  struct State {
    DeviceCatalog device_catalog;
  };
  enum class Refusal { CloseInProgress, Closed };

  platform::Mutex<State> state;
  // Empty means that callers are admitted.
  std::optional<Refusal> refusal;

  // The refusal is checked before the mutex is touched. On success the caller owns the guard, and
  // the state stays locked for as long as that guard lives.
  std::expected<platform::Mutex<State>::Guard, Refusal> lock() {
    if (refusal) return std::unexpected(*refusal);
    return state.lock("sdk runtime lock should not be poisoned");
  }
};

TEST(DeviceCatalog, CopyOutOfTheRuntime) {
  FakeRuntime runtime;
  // The guard is a temporary that ends with this statement, so the mutex is free when the copy
  // below locks it.
  runtime.state.lock("x")->device_catalog = build_device_catalog(
      config_from(R"({"devices":[{"type":"glove","source":"g","connection":{"kind":"serial"}}]})"));

  auto copy = device_catalog(runtime);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), 1u);
  EXPECT_EQ((*copy)[0].source_id, "g");
  // The lock is free again and the copy does not follow the kept catalog.
  EXPECT_TRUE(runtime.state.try_lock().has_value());
  // Empties the kept catalog; the copy must still hold its one entry.
  runtime.state.lock("x")->device_catalog.clear();
  EXPECT_EQ(copy->size(), 1u);

  // A caller whose state keeps the catalog elsewhere says where.
  auto projected = device_catalog(runtime, [](const auto&) -> const DeviceCatalog& {
    // Static because the lambda returns a reference, which would dangle with a local. The kept
    // catalog is empty by now, so "other" can come only from this projection.
    static const DeviceCatalog other{DeviceCatalogSource{"glove", {}, {}, "other", {}}};
    return other;
  });
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->at(0).source_id, "other");
}

TEST(DeviceCatalog, RefusalOfTheRuntimeIsReturnedUnchanged) {
  FakeRuntime runtime;
  // Both refusals are tried, so an answer that always gave the same one would be noticed.
  for (const auto refusal : {FakeRuntime::Refusal::CloseInProgress, FakeRuntime::Refusal::Closed}) {
    runtime.refusal = refusal;
    auto copy = device_catalog(runtime);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error(), refusal);
  }
}

}  // namespace
}  // namespace movra
