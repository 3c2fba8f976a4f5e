/*
 * Runs ConfigCompiler::compile on small JSON texts and checks the JSON it returns, or the error
 * text and the stage it stopped in. A test creates its modules on the stack and passes pointers to
 * the compile helper, which parses the text, calls the compiler and packs result and stage into
 * Compiled. SelectorModule answers selectors and records what it was asked and shown, while
 * FailingPreparation refuses during device preparation. Several tests share the device pair in
 * kDevices, one kept and one omitted, to follow what happens to omitted devices and their targets.
 */
#include "core/resolution/compiler.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/testing/parsed.hpp"
#include "core/json/writer.hpp"
#include "core/registry/testing/test_modules.hpp"

namespace movra {
namespace {

using json_test::parsed_json;

// Resolves {"type": <selector_type>, "name"?, "side"?} against the device
// list like the glove module does: by name and side, preferring kept devices.
class SelectorModule final : public SdkModule {
 public:
  // Name and selector type are separate, so modules with different names can answer the same type;
  // the conflict test depends on that.
  explicit SelectorModule(std::string name, std::string selector_type = "glove")
      : name_(std::move(name)), selector_type_(std::move(selector_type)) {}

  std::string name() const override { return name_; }
  std::expected<void, RegistryError> register_(ModuleRegistrar&) override { return {}; }

  // A foreign type gives an empty optional, which lets the compiler go on to the next module. For
  // its own type it returns one source or an error, never an empty answer.
  std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_target_source(
      std::span<const json::Value> devices, const json::Value& selector) const override {
    // Counted ahead of the type check, so zero means the compiler did not ask this module at all.
    ++asked;
    if (selector.value("type", "") != selector_type_) return std::optional<TargetSourceResolution>{};
    const json::Value* wanted_name = json::find_member(selector, "name");
    const json::Value* wanted_side = json::find_member(selector, "side");
    std::vector<const json::Value*> matches, kept;
    for (const auto& d : devices) {
      if (!d.is_object()) continue;
      if (wanted_name && json::Value(d.value("name", "")) != *wanted_name) continue;
      // A device without a "side" matches any wanted side; only a differing side rules it out.
      if (wanted_side && d.contains("side") && d["side"] != *wanted_side) continue;
      matches.push_back(&d);
      if (!(d.value("omit", false))) kept.push_back(&d);
    }
    // Omitted devices count only when no kept one matches. In kDevices the name "b" matches just
    // the omitted device, so the pool falls back to it and yields glove.b.right.
    const auto& pool = kept.empty() ? matches : kept;
    // No match and several matches fail with the same text.
    if (pool.size() != 1)
      return std::unexpected(std::string("target source selector matched no configured glove"));
    TargetSourceResolution r{(*pool.front())["source"].get<std::string>(), {}};
    // Filled in only for a selector with a side, so a selector by name alone shows that the
    // compiler leaves "_source_constraints" out.
    if (wanted_side) r.constraints["side"] = *wanted_side;
    return std::optional<TargetSourceResolution>(std::move(r));
  }

  // Accepts any list and notes its length, which shows what is left after the compiler's first
  // device pass.
  std::optional<std::string> validate_devices(std::span<json::Value> devices) const override {
    seen_devices = devices.size();
    return std::nullopt;
  }

  // Mutable because the hooks that write these counters are const.
  mutable int asked = 0;
  mutable std::size_t seen_devices = 0;

 private:
  std::string name_;
  std::string selector_type_;
};

// Fails with a stage of its own, to show that the compiler reports that stage and not the
// ConfigValidation it had set before the call.
class FailingPreparation final : public SdkModule {
 public:
  std::string name() const override { return "failing"; }
  std::expected<void, RegistryError> register_(ModuleRegistrar&) override { return {}; }
  std::expected<void, DevicePreparationFailure> prepare_devices(json::Value&, const DebugTraceRecorder&,
                                                                const DiagnosticsHub&) override {
    return std::unexpected(
        DevicePreparationFailure{"glove identity probe timed out", ConfigResolutionStage::IdentityProbe});
  }
};

// The compiler only hands the recorder and hub on; these references are never used.
const DebugTraceRecorder& no_recorder() { return *reinterpret_cast<const DebugTraceRecorder*>(&no_recorder); }
const DiagnosticsHub& no_hub() { return *reinterpret_cast<const DiagnosticsHub*>(&no_hub); }

// The refusal is reduced to its message for easy comparison. `stage` is filled on success as well.
struct Compiled {
  std::expected<json::Value, std::string> result;
  ConfigResolutionStage stage;
};

// Starts from Discovery, a stage compile itself does not set directly, so an expectation on
// another stage proves that the compiler wrote it.
Compiled compile(std::string_view text, std::vector<SdkModule*> modules) {
  ConfigResolutionStage stage = ConfigResolutionStage::Discovery;
  auto r = ConfigCompiler::compile(parsed_json(text), "/data", modules, no_recorder(), no_hub(), stage);
  if (!r) return {std::unexpected(r.error().message()), stage};
  return {std::move(*r), stage};
}

// A bare "devices" member without the outer braces, so that a test can put "{" before it and its
// own targets after it. Device a is kept and on the left; b is omitted and on the right.
constexpr const char* kDevices = R"("devices": [
  {"type": "glove", "name": "a", "side": "left", "source": "glove.a.left", "connection": {"kind": "serial"}, "settings": {}},
  {"type": "glove", "name": "b", "side": "right", "source": "glove.b.right", "connection": {"kind": "serial"}, "settings": {}, "omit": true}
])";

// Both selectors lead to device a by different routes. The one by side carries a constraint into
// its target, the one by name does not, and the two targets may share one source.
TEST(ConfigCompiler, ResolvesSelectorsAndWritesConstraints) {
  SelectorModule glove("glove");
  auto c = compile(std::string("{") + kDevices +
                       R"(, "targets": [{"type": "hand", "source": {"type": "glove", "side": "left"}},
                                        {"type": "hand", "name": "n", "source": {"type": "glove", "name": "a"}}]})",
                   {&glove});
  ASSERT_TRUE(c.result.has_value()) << c.result.error();
  EXPECT_EQ(json::to_compact((*c.result)["targets"]),
            R"([{"_source_constraints":{"side":"left"},"source":"glove.a.left","type":"hand"},)"
            R"({"name":"n","source":"glove.a.left","type":"hand"}])");
  // The omitted device is gone and no device keeps an "omit" member.
  EXPECT_EQ((*c.result)["devices"].size(), 1u);
  EXPECT_FALSE((*c.result)["devices"][0].contains("omit"));
}

// With no modules the validation loop does not run, so the array comes from the final
// devices_array call.
TEST(ConfigCompiler, EmptyConfigurationGetsADevicesArray) {
  auto c = compile("{}", {});
  ASSERT_TRUE(c.result.has_value());
  EXPECT_EQ(json::to_compact(*c.result), R"({"devices":[]})");
}

// Target x resolves to glove.b.right, which only the omitted device has, so x goes with it. Target
// y is bound to glove.a.left and stays. Resolving x must succeed first, which is why modules are
// still shown omitted devices.
TEST(ConfigCompiler, OmittedDeviceAndItsOnlyTargetAreDropped) {
  SelectorModule glove("glove");
  auto c =
      compile(std::string("{") + kDevices +
                  R"(, "targets": [{"type": "hand", "name": "x", "source": {"type": "glove", "name": "b"}},
                                        {"type": "hand", "name": "y", "source": {"type": "glove", "name": "a"}}]})",
              {&glove});
  ASSERT_TRUE(c.result.has_value()) << c.result.error();
  ASSERT_EQ((*c.result)["targets"].size(), 1u);
  EXPECT_EQ((*c.result)["targets"][0]["name"], "y");
  EXPECT_EQ((*c.result)["devices"].size(), 1u);
}

// Of the two elements only the object form is recognized as disabled. It is erased before
// validate_devices runs, so the module counts one device and not two.
TEST(ConfigCompiler, DisabledDevicesAreGoneBeforeTheModulesSeeThem) {
  SelectorModule glove("glove");
  auto c = compile(
      R"({"devices": [{"type": "glove", "enabled": false}, ["glove", null, null, "s", {"kind": "k"}, {}, false]]})",
      {&glove});
  ASSERT_TRUE(c.result.has_value()) << c.result.error();
  EXPECT_EQ(glove.seen_devices, 1u);
  // Array-form elements are never examined: the disabled array stays.
  EXPECT_EQ(json::to_compact((*c.result)["devices"]), R"([["glove",null,null,"s",{"kind":"k"},{},false]])");
}

// The three modules share the default selector type, so each of them could answer. The search ends
// at the second answer, which leaves the third with a count of zero.
TEST(ConfigCompiler, TwoModulesResolvingOneSelectorNameTheEarlierFirst) {
  SelectorModule first("algorithms"), second("glove"), third("third");
  auto c = compile(std::string("{") + kDevices +
                       R"(, "targets": [{"type": "hand", "source": {"type": "glove", "name": "a"}}]})",
                   {&first, &second, &third});
  ASSERT_FALSE(c.result.has_value());
  EXPECT_EQ(c.result.error(),
            "target source selector type glove was resolved by multiple modules: algorithms, glove");
  EXPECT_EQ(c.stage, ConfigResolutionStage::TargetNormalization);
  EXPECT_EQ(third.asked, 0);
}

// One row per refusal: config text, modules, expected message and expected stage. Most rows use no
// modules, so the refusal comes from the compiler or from MovraConfig::normalize. The stage
// separates similar mistakes: a string source fails in the first target pass under
// ConfigValidation, a numeric one later under TargetNormalization.
TEST(ConfigCompiler, FailuresCarryTheirTextAndStage) {
  using S = ConfigResolutionStage;
  SelectorModule glove("glove");
  FailingPreparation failing;
  const std::string devices = std::string("{") + kDevices;
  // The module pointers refer to `glove` and `failing` above, which therefore have to be declared
  // before the table and outlive the loop.
  struct Case {
    std::string config;
    std::vector<SdkModule*> modules;
    std::string failure;
    S stage;
  } cases[] = {
      {"[]", {}, "SDK config must be an object", S::ConfigValidation},
      {"null", {}, "SDK config must be an object", S::ConfigValidation},
      {R"({"devices": {}})", {}, "devices must be an array", S::ConfigValidation},
      {R"({"targets": "x"})", {}, "targets must be an array", S::ConfigValidation},
      {R"({"devices": [{"omit": "yes", "enabled": 1}]})",
       {},
       "device omit must be a boolean",
       S::ConfigValidation},
      {R"({"devices": [{"enabled": "no"}]})", {}, "device enabled must be a boolean", S::ConfigValidation},
      {R"({"devices": [{"omit": null}]})", {}, "device omit must be a boolean", S::ConfigValidation},
      {R"({"targets": [{"type": "hand", "_source_constraints": {}}]})",
       {},
       std::string(kUserSourceConstraintsRefusal),
       S::ConfigValidation},
      {R"({"targets": [{"type": "hand", "source": "glove.a.left"}]})",
       {},
       "target source must be a device selector, not a source id",
       S::ConfigValidation},
      {R"({})", {&failing}, "glove identity probe timed out", S::IdentityProbe},
      {R"({"targets": [{"type": "hand", "source": 5}]})",
       {},
       "target source selector must be an object",
       S::TargetNormalization},
      {R"({"targets": [{"type": "hand", "source": []}]})",
       {},
       "target source selector must be an object",
       S::TargetNormalization},
      {R"({"targets": [{"type": "hand", "source": {"name": "a"}}]})",
       {},
       "target source selector requires type",
       S::TargetNormalization},
      {R"({"targets": [{"type": "hand", "source": {"type": 1}}]})",
       {},
       "target source selector requires type",
       S::TargetNormalization},
      {R"({"targets": [{"type": "hand", "source": {"type": "camera"}}]})",
       {&glove},
       "no module can resolve target source selector type: camera",
       S::TargetNormalization},
      {R"({"targets": [{"type": "hand", "source": null}]})",
       {},
       "target source is required: hand.~.~",
       S::ConfigValidation},
      {R"({"devices": [5]})",
       {},
       "invalid type: integer `5`, expected struct DeviceSpec",
       S::ConfigValidation},
      {R"({"targets": [5]})", {}, "invalid type: integer `5`, expected struct Target", S::ConfigValidation},
      // The trial normalization enables omitted devices too.
      {R"({"devices": [
          {"type": "glove", "source": "s", "connection": {"kind": "serial"}, "settings": {}},
          {"type": "glove", "source": "s", "connection": {"kind": "serial"}, "settings": {}, "omit": true}]})",
       {},
       "duplicate enabled source: s",
       S::ConfigValidation},
  };
  // The config text is printed with each check, as the rows have no names. The ASSERT ends the
  // whole test at the first row that compiles, because there would be no error to read.
  for (auto& c : cases) {
    auto r = compile(c.config, c.modules);
    ASSERT_FALSE(r.result.has_value()) << c.config;
    EXPECT_EQ(r.result.error(), c.failure) << c.config;
    EXPECT_EQ(r.stage, c.stage) << c.config;
  }
}

// "omit": false must not drop the device, yet the member may not survive either: is_omitted leaves
// the device in place and the last loop of compile erases the member.
TEST(ConfigCompiler, OmitFalseIsAcceptedAndRemoved) {
  auto c = compile(
      R"({"devices": [{"type": "glove", "source": "s", "connection": {"kind": "serial"}, "settings": {}, "omit": false}]})",
      {});
  ASSERT_TRUE(c.result.has_value()) << c.result.error();
  EXPECT_EQ(json::to_compact((*c.result)["devices"][0]),
            R"({"connection":{"kind":"serial"},"settings":{},"source":"s","type":"glove"})");
}

}  // namespace
}  // namespace movra

namespace movra {
namespace {

// Two modules are listed and both are asked, so the test also shows that the first declines a
// glove selector; an answer from it would end in the multiple-modules refusal. The side from the
// selector comes back as the constraint.
TEST(ConfigCompiler, GloveLikeModuleResolvesASideSelector) {
  testing::AlgorithmsLikeModule algorithms;
  testing::GloveLikeModule glove;
  auto c = compile(R"({"devices": [
      {"type": "glove", "name": "g", "side": "left", "source": "glove.g.left", "connection": {"kind": "serial"}, "settings": {}}],
      "targets": [{"type": "hand", "source": {"type": "glove", "side": "left"}}]})",
                   {&algorithms, &glove});
  ASSERT_TRUE(c.result.has_value()) << c.result.error();
  EXPECT_EQ(json::to_compact((*c.result)["targets"][0]),
            R"({"_source_constraints":{"side":"left"},"source":"glove.g.left","type":"hand"})");
}

}  // namespace
}  // namespace movra
