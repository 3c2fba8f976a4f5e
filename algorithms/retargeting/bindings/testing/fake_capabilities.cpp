/*
 * Builds package capabilities around a real copy of the stub hand library, so that binding code
 * can be run with packages whose manifests and store entry are chosen by the caller. A recipe from
 * hand_capabilities_spec is adjusted as needed and passed to fake_capabilities, which copies and
 * opens the library, fills the package parts and wraps them in a shared constant package.
 */
#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "platform/dynamic_library.hpp"

namespace movra::algorithms::testing {

FakeCapabilitiesSpec hand_capabilities_spec(std::string package_id) {
  FakeCapabilitiesSpec recipe;
  recipe.package_id = std::move(package_id);
  recipe.retargeting.id = "hand-retarget";
  recipe.retargeting.version = "1.0";
  recipe.retargeting.supported_sources = {SourcePattern{"glove", json::Value::object()}};
  recipe.retargeting.supported_targets = {
      ManifestEndpoint::create("hand", std::nullopt, std::nullopt).value()};
  recipe.calibration.id = "hand-calibrate";
  recipe.calibration.version = "1.0";
  recipe.calibration.calibration_workflow = {CalibrationWorkflowStage{"open", "Open your hand", 1, false}};
  return recipe;
}

PackageCapabilities fake_capabilities(const std::filesystem::path& dir, const FakeCapabilitiesSpec& recipe) {
  // Shared by the whole process, so two packages made in one folder get different file names;
  // copy_file without options fails when its destination exists.
  static std::atomic<int> counter{0};
  const std::filesystem::path library =
      dir / ("fake_capabilities_" + std::to_string(counter.fetch_add(1)) + ".so");
  std::filesystem::copy_file(hand::testing::stub_library(hand::testing::StubVariant::Full), library);
  auto opened = platform::DynamicLibrary::open(library);
  if (!opened) {
    throw std::runtime_error("fake capabilities: " + opened.error());
  }
  LoadedNativePackage::Parts parts{stub_descriptor(dir, recipe.package_id, 2, 0),
                                   {},
                                   std::nullopt,
                                   nullptr,
                                   recipe.adapter,
                                   std::move(*opened)};
  // Replaces what stub_descriptor filled in, so that package_version() follows the recipe and the
  // library path names this copy. The package is constant once made, so this must come first.
  parts.descriptor.package_version = recipe.package_version;
  parts.descriptor.native_library = library;
  parts.manifests = {AlgorithmManifest{recipe.retargeting}, AlgorithmManifest{recipe.calibration}};
  // Without an entry runtime_package stays empty, and is_store_default() is false whatever
  // store_default says.
  if (recipe.store_entry) {
    parts.runtime_package =
        RuntimePackage{recipe.package_id, recipe.package_version, dir, nullptr, recipe.store_default};
  }
  return PackageCapabilities{recipe.retargeting, recipe.calibration, std::nullopt,
                             std::make_shared<const LoadedNativePackage>(std::move(parts))};
}

}  // namespace movra::algorithms::testing
