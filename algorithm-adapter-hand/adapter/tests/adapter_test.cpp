// The movra_hand adapter through package loading: identity, target sides,
// the artifact requirement and rule, and the package type it recovers.

#include "algorithm-adapter-hand/adapter/adapter.hpp"

#include <gtest/gtest.h>

#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/config/records.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand {
namespace {

namespace fs = std::filesystem;
using algorithms::NativeAbiAdapterList;

class HandAdapterTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so adapter_ and adapters_ already exist
  // here. Tests keep adapter_ to call it directly, while load goes through the list that holds the
  // same instance.
  HandAdapterTest() { EXPECT_TRUE(algorithms::register_native_abi_adapter(adapters_, adapter_).has_value()); }
  std::expected<std::shared_ptr<const algorithms::LoadedNativePackage>, algorithms::NativePackageError> load(
      const testing::StubPackageSpec& recipe, std::uint32_t minor = 0) {
    const auto pkg = testing::make_stub_package(folder_.path() / recipe.package_id, recipe);
    return algorithms::load_native_package(
        adapters_, algorithms::testing::stub_descriptor(pkg.root, recipe.package_id, 2, minor), std::nullopt);
  }

  platform::testing::TemporaryFolder folder_{"hand-adapter"};
  std::shared_ptr<MovraHandAdapter> adapter_ = std::make_shared<MovraHandAdapter>();
  NativeAbiAdapterList adapters_;
};

TEST_F(HandAdapterTest, IdentityTypesAndSides) {
  EXPECT_EQ(adapter_->abi_identity().text(), "movra_hand 2.0");
  ASSERT_EQ(adapter_->target_types().size(), 1u);
  EXPECT_EQ(adapter_->target_types()[0].text(), "hand");
  // The sole adapter of its family and major.
  EXPECT_FALSE(
      algorithms::register_native_abi_adapter(adapters_, std::make_shared<MovraHandAdapter>()).has_value());
  // This list is built separately from adapters_, so the refused duplicate above has no bearing on
  // it.
  const auto instance_list = native_abi_adapters();
  ASSERT_EQ(instance_list.size(), 1u);
  EXPECT_EQ(instance_list[0].family, "movra_hand");
  EXPECT_EQ(instance_list[0].major, 2u);
  EXPECT_EQ(instance_list[0].minimum_minor, 0u);

  // The target starts without a side to reach the refusal that comes before any text is compared.
  // The same object is then given each side in turn.
  Target target{*TargetType::create("hand"), std::nullopt, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(adapter_->resolve_target_side(target).error(),
            "movra_hand target requires an explicit or uniquely inferred side");
  for (const char* side : {"left", "right"}) {
    target.side = *Side::create(side);
    EXPECT_TRUE(adapter_->resolve_target_side(target).has_value()) << side;
  }
  // Side::create accepts "Left", so the refusal has to come from the adapter's exact comparison.
  target.side = *Side::create("Left");
  EXPECT_EQ(adapter_->resolve_target_side(target).error(), "unsupported movra_hand target side: Left");
}

TEST_F(HandAdapterTest, LoadsThroughPackageLoadingAndWrapsItsFailures) {
  auto loaded = load(testing::stub_hand_spec());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(hand_package_of(**loaded).hand_resource(), "stub");
  // The descriptor asks for 2.1 while the library reports 2.0. The adapter is still chosen, so the
  // failure comes from loading the package: the text up to the first colon names the adapter and
  // package, and the rest is the adapter's own message.
  auto newer = load(testing::stub_nocal_spec(), 1);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(
      newer.error().message,
      "native ABI adapter movra_hand failed to load package stub.nocal: movra_hand library reported ABI "
      "movra_hand 2.0, expected movra_hand 2.1");
}

TEST_F(HandAdapterTest, ArtifactRequirementFollowsTheCalibrationWorkflow) {
  auto with_stages = load(testing::stub_hand_spec());
  auto without = load(testing::stub_nocal_spec());
  ASSERT_TRUE(with_stages.has_value() && without.has_value());
  // The outer value() unwraps the lookup by manifest id and version; what remains is an optional.
  // An empty one, as for the package without stages, is a successful answer meaning that no
  // artifact is needed.
  EXPECT_EQ((*with_stages)->required_calibration_artifact({"stub.hand.retarget", "1.0.0"}).value(),
            "artifacts/hand_system.yaml");
  EXPECT_EQ((*without)->required_calibration_artifact({"stub.nocal.retarget", "1.0.0"}).value(),
            std::nullopt);

  // This relies on the spec listing its retargeting manifest first.
  const auto& manifest = *(*with_stages)->manifests()[0].retargeting();
  const auto source = *SourceId::create("glove.main.left");
  const auto target = TargetId::from_parts(*TargetType::create("hand"), {}, *Side::create("left"));
  // Calling the adapter directly lets the test choose the artifact pointer, including null.
  // Success and failure are folded into one string so that each case is a single comparison.
  const auto create = [&](const algorithms::ValidatedCalibrationArtifact* artifact) {
    auto made = adapter_->create_retargeter(*with_stages, source, target, manifest, artifact, nullptr);
    return made ? std::string("created") : made.error().message;
  };
  EXPECT_EQ(create(nullptr),
            "movra_hand retargeter requires validated calibration artifact artifacts/hand_system.yaml");
  // The file "x" need not exist: the rule looks only at the package-relative path and refuses
  // before the file is used.
  const algorithms::ValidatedCalibrationArtifact other{folder_.path() / "x", "artifacts/other.yaml"};
  EXPECT_EQ(create(&other),
            "movra_hand retargeter requires calibration artifact artifacts/hand_system.yaml, received "
            "artifacts/other.yaml");
  // The same path spelled with a backslash passes the rule. The error expected below therefore has
  // to come from engine creation, which shows that the rule let the call through.
  const algorithms::ValidatedCalibrationArtifact backslash{folder_.path() / "x",
                                                           "artifacts\\hand_system.yaml"};
  // Past the rule: the engine is created from the (missing) file.
  EXPECT_TRUE(create(&backslash).starts_with("movra_hand calibrated engine creation failed (status 4): "))
      << create(&backslash);
}

TEST_F(HandAdapterTest, AForeignPackageTypeIsAnInvariant) {
  NativeAbiAdapterList foreign;
  // The scripted adapter is alone in its own list, so a descriptor that the hand adapter would
  // otherwise serve is loaded as a different package type. Loading has to succeed, because the
  // mismatch is meant to surface only in hand_package_of.
  auto scripted = std::make_shared<algorithms::testing::ScriptedAdapter>(algorithms::testing::StandInLoad{});
  ASSERT_TRUE(algorithms::register_native_abi_adapter(foreign, scripted).has_value());
  const auto recipe = testing::stub_hand_spec();
  const auto pkg = testing::make_stub_package(folder_.path() / "foreign", recipe);
  auto loaded = algorithms::load_native_package(
      foreign, algorithms::testing::stub_descriptor(pkg.root, recipe.package_id, 2, 0), std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  try {
    (void)hand_package_of(**loaded);
    // Reached only when nothing was thrown. An exception of another type would pass the handler
    // below and fail the test as well.
    FAIL() << "a foreign package passed as a hand package";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "movra_hand adapter must retain its package type");
  }
}

}  // namespace
}  // namespace movra::hand
