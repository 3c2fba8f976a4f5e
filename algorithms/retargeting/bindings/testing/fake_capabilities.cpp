#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/test_adapter.hpp"
#include "platform/dynamic_library.hpp"

namespace movra::algorithms::testing {

FakeCapabilitiesSpec hand_capabilities_spec(std::string package_id) {
  FakeCapabilitiesSpec spec;
  spec.package_id = std::move(package_id);
  spec.retargeting.id = "hand-retarget";
  spec.retargeting.version = "1.0";
  spec.retargeting.supported_sources = {SourcePattern{"glove", json::Value::object()}};
  spec.retargeting.supported_targets = {ManifestEndpoint::create("hand", std::nullopt, std::nullopt).value()};
  spec.calibration.id = "hand-calibrate";
  spec.calibration.version = "1.0";
  spec.calibration.calibration_workflow = {CalibrationWorkflowStage{"open", "Open your hand", 1, false}};
  return spec;
}

PackageCapabilities fake_capabilities(const std::filesystem::path& dir, const FakeCapabilitiesSpec& spec) {
  static std::atomic<int> counter{0};
  const std::filesystem::path library =
      dir / ("fake_capabilities_" + std::to_string(counter.fetch_add(1)) + ".so");
  std::filesystem::copy_file(hand::testing::stub_library(hand::testing::StubVariant::Full), library);
  auto opened = platform::DynamicLibrary::open(library);
  if (!opened) {
    throw std::runtime_error("fake capabilities: " + opened.error());
  }
  LoadedNativePackage::Parts parts{
      stub_descriptor(dir, spec.package_id, 2, 0), {}, std::nullopt, nullptr, nullptr, std::move(*opened)};
  parts.descriptor.package_version = spec.package_version;
  parts.descriptor.native_library = library;
  parts.manifests = {AlgorithmManifest{spec.retargeting}, AlgorithmManifest{spec.calibration}};
  if (spec.store_entry) {
    parts.runtime_package =
        RuntimePackage{spec.package_id, spec.package_version, dir, spec.store_default, nullptr};
  }
  return PackageCapabilities{spec.retargeting, spec.calibration, std::nullopt,
                             std::make_shared<const LoadedNativePackage>(std::move(parts))};
}

}  // namespace movra::algorithms::testing
