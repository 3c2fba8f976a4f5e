/*
 * Builds the resolved packages and registries that capture tests plan against. A test makes
 * packages with resolved_package(), chains route() and unavailable() calls that append to one set
 * of bindings, and ends with build(), which hands that set to AlgorithmRegistry::create. Bad input
 * surfaces as an exception, so a broken setup stops the test before its assertions.
 */
#include "algorithms/capture/plan/testing/registry_builder.hpp"

#include <stdexcept>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms::testing {

TargetId target(std::string_view canonical_text) {
  auto parsed = TargetId::parse(canonical_text);
  if (!parsed) throw std::invalid_argument("bad test target " + std::string(canonical_text));
  return *parsed;
}

ResolvedNativePackage resolved_package(const std::string& id, std::vector<CalibrationWorkflowStage> stages,
                                       const std::string& version) {
  const auto library_path = hand::testing::stub_library(hand::testing::StubVariant::Full);
  auto library = platform::DynamicLibrary::open(library_path);
  if (!library) throw std::runtime_error(library.error());
  ValidatedNativePackage descriptor{library_path.parent_path(),
                                    id,
                                    version,
                                    std::string(platform::kPackagePlatform),
                                    std::string(platform::kPackageArchitecture),
                                    *AbiIdentity::create("movra_hand", 2, 0),
                                    library_path,
                                    library_path.parent_path()};
  // The opened library moves into the parts and with them into the package, so its ownership
  // leaves this function with the result.
  LoadedNativePackage::Parts parts{std::move(descriptor), {}, std::nullopt, nullptr, nullptr,
                                   std::move(*library)};
  // Both manifest IDs derive from the package ID: "p1" gives "p1.retargeting" and
  // "p1.calibration". The loaded package sits behind a shared pointer, so copies of the result
  // refer to the same one.
  ResolvedNativePackage package;
  package.retargeting.id = id + ".retargeting";
  package.calibration.id = id + ".calibration";
  package.calibration.calibration_workflow = std::move(stages);
  package.package = std::make_shared<const LoadedNativePackage>(std::move(parts));
  return package;
}

RegistryBuilder& RegistryBuilder::route(std::string source, std::string_view target_text,
                                        ResolvedNativePackage package) {
  bindings_.bindings.push_back(RetargetingBinding{BindingNotRequired{}, std::move(source),
                                                  target(target_text), capabilities_of(package), std::nullopt,
                                                  false});
  return *this;
}

RegistryBuilder& RegistryBuilder::unavailable(std::string source, std::string_view target_text,
                                              std::string reason) {
  bindings_.builtin_skeleton_routes.push_back(
      {BuiltinSkeletonUnavailable{std::move(reason)}, std::move(source), target(target_text)});
  return *this;
}

std::shared_ptr<const AlgorithmRegistry> RegistryBuilder::build() const {
  // This method is const and leaves the bindings in place, so a builder can take more routes and
  // build again.
  auto registry = AlgorithmRegistry::create(bindings_);
  if (!registry) throw std::invalid_argument("test registry refused: " + registry.error());
  return std::move(*registry);
}

}  // namespace movra::algorithms::testing
