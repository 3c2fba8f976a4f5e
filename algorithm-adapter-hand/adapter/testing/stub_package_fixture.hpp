#pragma once
// The fixture of the retargeter's and calibrator's tests: stand-in hand
// packages made in the test's folder and loaded through the real adapter,
// with the stand-in library's call trace in that folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand::testing {

class StubPackageTest : public ::testing::Test {
 protected:
  explicit StubPackageTest(const std::string& folder_name);
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path trace() const { return folder_.path() / "trace.txt"; }

  // The package of `recipe` with the `conf` lines added, made in `folder`
  // below the test's folder; null (and a failed expectation) when it does
  // not load.
  std::shared_ptr<const algorithms::LoadedNativePackage> load(StubPackageSpec recipe,
                                                              std::vector<std::string> conf = {},
                                                              const std::string& folder = "pkg");

  platform::testing::TemporaryFolder folder_;
  algorithms::NativeAbiAdapterList adapters_;
};

}  // namespace movra::hand::testing
