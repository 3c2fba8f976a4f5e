/*
 * Builds a loaded native package for tests: the hand library is really opened, while the answers
 * come from a scripted adapter. The capabilities are filled in first because the manifest list
 * copies them. The adapter then takes the callbacks out of the options, and everything moves into
 * one shared, constant package. A library that does not open ends the call with
 * std::runtime_error.
 */
#include "algorithms/calibration/plan/testing/scripted_package.hpp"

#include <stdexcept>
#include <utility>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms::testing {
ResolvedNativePackage scripted_package(ScriptedPackageOptions options) {
  const auto library_path = hand::testing::stub_library(hand::testing::StubVariant::Full);
  auto library = platform::DynamicLibrary::open(library_path);
  if (!library) throw std::runtime_error(library.error());

  ResolvedNativePackage package;
  package.retargeting.id = options.id + ".retargeting";
  if (options.retargeters) {
    package.retargeting.supported_targets = {
        ManifestEndpoint::create("hand", std::nullopt, std::nullopt).value()};
  }
  package.calibration.id = options.id + ".calibration";
  package.calibration.version = options.calibration_version;
  package.calibration.metadata = options.calibration_metadata;
  package.calibration.calibration_workflow = std::move(options.stages);
  // Without the retargeting manifest the capabilities still name its id, so a lookup by that id
  // finds nothing in the package.
  std::vector<AlgorithmManifest> manifests;
  if (options.has_retargeting_manifest) manifests.push_back({package.retargeting});
  manifests.push_back({package.calibration});

  // The package version goes in here, while calibration_version reached only the calibration
  // manifest, so a test can vary one without the other.
  ValidatedNativePackage descriptor{library_path.parent_path(),
                                    options.id,
                                    options.version,
                                    std::string(platform::kPackagePlatform),
                                    std::string(platform::kPackageArchitecture),
                                    *AbiIdentity::create("movra_hand", 2, 0),
                                    library_path,
                                    library_path.parent_path()};
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->required_artifact = std::move(options.required_artifact);
  adapter->calibrators = std::move(options.calibrators);
  adapter->retargeters = std::move(options.retargeters);
  // Asks the adapter's member, since options.retargeters has been moved from by now.
  if (!adapter->retargeters) adapter->refusal = "no retargeter scripted";
  LoadedNativePackage::Parts parts{std::move(descriptor), std::move(manifests), std::nullopt, nullptr,
                                   std::move(adapter),    std::move(*library)};
  package.package = std::make_shared<const LoadedNativePackage>(std::move(parts));
  return package;
}

}  // namespace movra::algorithms::testing
