#pragma once
// The fixture of the adapter's retargeter and calibrator tests: stand-in hand
// packages made in the test's folder and loaded through the real adapter,
// with the stand-in library's call trace in that folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand::testing {

class StubPackageTest : public ::testing::Test {
 protected:
  explicit StubPackageTest(const std::string& folder_name) : folder_(folder_name) {
    EXPECT_TRUE(algorithms::register_native_abi_adapter(adapters_, std::make_shared<MovraHandAdapter>()));
  }
  void SetUp() override { ::setenv("MH_STUB_TRACE", trace().c_str(), 1); }
  void TearDown() override { ::unsetenv("MH_STUB_TRACE"); }
  std::filesystem::path trace() const { return folder_.path() / "trace.txt"; }

  // The package of `recipe` with the `conf` lines added, made in `folder`
  // below the test's folder; null (and a failed expectation) when it does
  // not load.
  std::shared_ptr<const algorithms::LoadedNativePackage> load(StubPackageSpec recipe,
                                                              std::vector<std::string> conf = {},
                                                              const std::string& folder = "pkg") {
    for (auto& line : conf) recipe.conf.push_back(std::move(line));
    const auto pkg = make_stub_package(folder_.path() / folder, recipe);
    auto loaded = algorithms::load_native_package(
        adapters_, algorithms::testing::stub_descriptor(pkg.root, recipe.package_id, 2, 0), std::nullopt);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? *loaded : nullptr;
  }

  platform::testing::TemporaryFolder folder_;
  algorithms::NativeAbiAdapterList adapters_;
};

}  // namespace movra::hand::testing
