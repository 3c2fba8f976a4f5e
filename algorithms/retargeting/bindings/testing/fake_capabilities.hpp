#pragma once
// Package capabilities for tests: a loaded package whose library is a copy of
// the stand-in hand library (nothing in it is called) and whose descriptor
// and store entry the test chooses.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "algorithms/retargeting/bindings/bindings.hpp"

namespace movra::algorithms::testing {

struct FakeCapabilitiesSpec {
  std::string package_id = "pkg";
  std::string package_version = "1.0.0";
  // Whether the package has a store entry, and whether it is the default.
  bool store_entry = true;
  bool store_default = true;
  RetargetingManifest retargeting{};
  CalibrationManifest calibration{};
  std::shared_ptr<const NativeAbiAdapter> adapter{};  // none: nothing may be created
};

// The retargeting manifest "hand-retarget" version "1.0" serving every
// "glove" source and hand targets of any side; the calibration manifest
// "hand-calibrate" version "1.0" with one stage "open".
[[nodiscard]] FakeCapabilitiesSpec hand_capabilities_spec(std::string package_id = "pkg");

// `dir` receives the library copy; it must outlive the package.
[[nodiscard]] PackageCapabilities fake_capabilities(const std::filesystem::path& dir,
                                                    const FakeCapabilitiesSpec& recipe);

}  // namespace movra::algorithms::testing
