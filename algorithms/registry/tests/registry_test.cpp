// The registry built from binding sets made by hand over packages loaded
// through the scripted adapter, so checks the binding resolution never lets
// through (a binding without package, one id at two versions) are reached.

#include "algorithms/registry/registry.hpp"

#include <gtest/gtest.h>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/json/reader.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced without a check, so the text passed in must be a well-formed
// target such as "hand.~.left".
TargetId registry_target(const std::string& text) { return *TargetId::parse(text); }

// One stub package is written to disk for the whole suite, and the tests load it again under
// whatever id and version they need. No test changes the shared folder, so they don't depend on
// each other's order.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<platform::testing::TemporaryFolder>("registry");
    // The root is derived from the folder's path, so the folder has to be created first.
    root_ = hand::testing::make_stub_package(folder_->path() / "p", hand::testing::stub_hand_spec()).root;
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // Loads the stub package as the given id and version. Both are set in the descriptor and not in
  // the files on disk, so a single root can stand for p 1.0.0, p 1.1.0 and q 1.0.0. Each call uses
  // an adapter list of its own, so repeated registrations of the scripted adapter never meet.
  static ResolvedNativePackage package(const std::string& id, const std::string& version) {
    NativeAbiAdapterList adapters;
    EXPECT_TRUE(register_native_abi_adapter(
        adapters, std::make_shared<testing::ScriptedAdapter>(testing::StandInLoad{})));
    auto descriptor = testing::stub_descriptor(root_, id, 2, 0);
    descriptor.package_version = version;
    auto loaded = load_native_package(adapters, std::move(descriptor), std::nullopt);
    EXPECT_TRUE(loaded.has_value());
    ResolvedNativePackage record;
    // The manifests are read through the loaded package, so this must come before the package is
    // moved into the record. If several manifests carry the same kind of data, the last one wins.
    for (const auto& manifest : (*loaded)->manifests()) {
      if (const auto* r = manifest.retargeting()) record.retargeting = *r;
      if (const auto* c = manifest.calibration()) record.calibration = *c;
    }
    record.package = std::move(*loaded);
    return record;
  }
  // Makes a binding that is expected to have a package. Passing no package leaves the capabilities
  // empty, which is how the test table produces a binding the registry must refuse.
  static RetargetingBinding bound(const std::string& source, const std::string& target,
                                  std::optional<ResolvedNativePackage> p) {
    std::optional<PackageCapabilities> capabilities;
    if (p) capabilities = capabilities_of(*p);
    return RetargetingBinding{BindingNotRequired{},    source,       registry_target(target),
                              std::move(capabilities), std::nullopt, false};
  }
  // Differs from a bound binding without package in its unbound state and its final flag, which is
  // true here. The registry skips such a binding where it would refuse the other.
  static RetargetingBinding pass_through(const std::string& source, const std::string& target) {
    return RetargetingBinding{BindingUnbound{}, source,       registry_target(target),
                              std::nullopt,     std::nullopt, true};
  }
  // Folds success and failure into one string, so a table row can expect "<built>" in the same way
  // as an error text.
  static std::string failure(const ResolvedBindings& bindings) {
    auto made = AlgorithmRegistry::create(bindings);
    return made ? std::string("<built>") : made.error();
  }

  static std::unique_ptr<platform::testing::TemporaryFolder> folder_;
  static fs::path root_;
};

std::unique_ptr<platform::testing::TemporaryFolder> RegistryTest::folder_;
fs::path RegistryTest::root_;

// The bindings of a row break more than one rule where that shows which check reports first. Rows
// one, three and four repeat the same source and target pair; row two uses different pairs, so
// only the version conflict of p can stop it.
TEST_F(RegistryTest, BuildFailuresInCheckOrder) {
  const auto p1 = package("p", "1.0.0");
  const auto p11 = package("p", "1.1.0");
  const auto q = package("q", "1.0.0");
  struct Case {
    const char* name;
    ResolvedBindings bindings;
    std::string expected;
  };
  // In the third row the first binding lacks a package and the second repeats its pair. The
  // missing package is reported, not the duplicate. In the fourth row the pass-through comes first
  // with the same pair, and the build still succeeds, so it takes no place in the index.
  const Case cases[] = {
      {"duplicate pair, two packages",
       {{bound("glove.a.left", "hand.~.left", p1), bound("glove.a.left", "hand.~.left", q)}, {}},
       "duplicate configured calibration route glove.a.left -> hand.~.left"},
      {"one id at two versions",
       {{bound("glove.a.left", "hand.~.left", p1), bound("glove.b.right", "hand.~.right", p11)}, {}},
       "configured package p resolved to both 1.0.0 and 1.1.0"},
      {"binding without package",
       {{bound("glove.a.left", "hand.~.left", std::nullopt), bound("glove.a.left", "hand.~.left", p1)}, {}},
       "configured calibration route glove.a.left -> hand.~.left has no resolved package"},
      {"pass-through not indexed",
       {{pass_through("glove.a.left", "hand.~.left"), bound("glove.a.left", "hand.~.left", p1)}, {}},
       "<built>"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.bindings), c.expected) << c.name;
}

TEST_F(RegistryTest, NoPackageTargetsGiveAnEmptyRegistry) {
  MovraConfig config;
  EXPECT_TRUE(collect_target_algorithm_ids(config).empty());
  // A pass-through alone is valid input: the registry is built, and the lookups below answer with
  // null or empty results instead of an error.
  auto made = AlgorithmRegistry::create({{pass_through("glove.a.left", "hand.~.left")}, {}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const AlgorithmRegistry& registry = **made;
  EXPECT_TRUE(registry.routes().empty());
  EXPECT_TRUE(registry.packages().empty());
  EXPECT_EQ(registry.calibration_route("glove.a.left", registry_target("hand.~.left")), nullptr);
  EXPECT_TRUE(registry.source_routes("glove.a.left").empty());
  EXPECT_FALSE(registry.package_position("p"));
}

// The ids come out as b, a, b: the first target gives b, the second has no algorithms and gives
// nothing, the third gives a and b. Repeats are kept, so a caller that needs distinct ids must
// remove them itself.
TEST_F(RegistryTest, CollectsEveryAlgorithmIdInDocumentOrder) {
  auto value = json::parse(R"({"devices":[],"targets":[
    {"type":"hand","side":"left","algorithms":[{"id":"b"}]},
    {"type":"hand","side":"right","algorithms":[]},
    {"type":"hand","name":"x","side":"right","algorithms":[{"id":"a"},{"id":"b"}]}]})");
  auto config = MovraConfig::from_value(*value);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(collect_target_algorithm_ids(*config), (std::vector<std::string>{"b", "a", "b"}));
}

TEST_F(RegistryTest, IndexesRoutesPackagesAndSkeletonRoutes) {
  const auto p = package("p", "1.0.0");
  const auto skeleton = package(std::string(kBuiltinSkeletonPackageId), "1.0.0");
  BoneConfiguration bones;
  RetargetingBinding skeleton_binding{
      BindingNotRequired{},      "glove.a.left", registry_target("hand.skeleton.left"),
      capabilities_of(skeleton), bones,          false};
  // One route is available and carries a binding, the other has only a reason. They must end up in
  // different places in the registry.
  std::vector<BuiltinSkeletonRoute> skeleton_routes = {
      {BuiltinSkeletonAvailable{skeleton_binding}, "glove.a.left", registry_target("hand.skeleton.left")},
      {BuiltinSkeletonUnavailable{"finalized glove source has no physical side"}, "glove.c",
       registry_target("hand.skeleton.~")},
  };
  ResolvedBindings configured{
      {bound("glove.a.left", "hand.~.left", p), bound("glove.a.right", "hand.~.right", p),
       pass_through("glove.b.left", "hand.x.left")},
      {}};
  // Three configured bindings plus the one available skeleton binding make four, with the skeleton
  // appended last at index 3. The unavailable route adds no binding but stays in the list of
  // skeleton routes.
  const ResolvedBindings all = with_builtin_skeleton_routes(configured, skeleton_routes);
  ASSERT_EQ(all.bindings.size(), 4U);
  EXPECT_EQ(all.bindings[3].target.text(), "hand.skeleton.left");
  EXPECT_EQ(all.builtin_skeleton_routes.size(), 2U);

  auto made = AlgorithmRegistry::create(all);
  ASSERT_TRUE(made.has_value()) << made.error();
  const AlgorithmRegistry& registry = **made;
  // Four bindings give three routes, because the pass-through is not indexed.
  ASSERT_EQ(registry.routes().size(), 3U);
  ASSERT_EQ(registry.packages().size(), 2U);  // p once, then the skeleton package
  EXPECT_EQ(registry.package_position("p"), 0U);
  EXPECT_EQ(registry.package_position(kBuiltinSkeletonPackageId), 1U);

  const auto* left = registry.calibration_route("glove.a.left", registry_target("hand.~.left"));
  const auto* right = registry.calibration_route("glove.a.left", registry_target("hand.~.right"));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(right, nullptr);  // the sides are different keys
  EXPECT_EQ(left->package.package, p.package);
  EXPECT_EQ(registry.calibration_route("glove.b.left", registry_target("hand.x.left")), nullptr);

  const auto* sk = registry.calibration_route("glove.a.left", registry_target("hand.skeleton.left"));
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->bone_configuration, bones);
  EXPECT_EQ(sk->package_id(), kBuiltinSkeletonPackageId);
  const auto routes_of_a = registry.source_routes("glove.a.left");
  ASSERT_EQ(routes_of_a.size(), 2U);
  // Both lookups hand out pointers to the same stored routes, so comparing addresses is enough.
  // The order is that of the bindings, configured before skeleton.
  EXPECT_EQ(routes_of_a[0], left);
  EXPECT_EQ(routes_of_a[1], sk);

  ASSERT_EQ(registry.unavailable_skeleton_routes().size(), 1U);
  const auto& unavailable = registry.unavailable_skeleton_routes()[0];
  EXPECT_EQ(unavailable.source, "glove.c");
  EXPECT_EQ(unavailable.target.text(), "hand.skeleton.~");
  EXPECT_EQ(unavailable.package_id, kBuiltinSkeletonPackageId);
  EXPECT_EQ(unavailable.reason, "finalized glove source has no physical side");
  // An unavailable route can be listed with its reason but can't be found as a calibration route.
  EXPECT_EQ(registry.calibration_route("glove.c", registry_target("hand.skeleton.~")), nullptr);
}

}  // namespace
}  // namespace movra::algorithms
