#include "algorithm-adapter-hand/adapter/testing/stub_package_fixture.hpp"

#include <cstdlib>
#include <utility>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"

namespace movra::hand::testing {

StubPackageTest::StubPackageTest(const std::string& folder_name) : folder_(folder_name) {
  EXPECT_TRUE(algorithms::register_native_abi_adapter(adapters_, std::make_shared<MovraHandAdapter>()));
}

// The environment is shared by the whole process, so TearDown removes the variable before another
// test can inherit this test's path.
void StubPackageTest::SetUp() { ::setenv("MH_STUB_TRACE", trace().c_str(), 1); }

void StubPackageTest::TearDown() { ::unsetenv("MH_STUB_TRACE"); }

std::shared_ptr<const algorithms::LoadedNativePackage> StubPackageTest::load(StubPackageSpec recipe,
                                                                             std::vector<std::string> conf,
                                                                             const std::string& folder) {
  // The recipe is a copy, so the caller's spec stays as it was.
  for (auto& line : conf) recipe.conf.push_back(std::move(line));
  const auto pkg = make_stub_package(folder_.path() / folder, recipe);
  auto loaded = algorithms::load_native_package(
      adapters_, algorithms::testing::stub_descriptor(pkg.root, recipe.package_id, 2, 0), std::nullopt);
  // The message is streamed only when the expectation fails, so error() is not read on success.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
  return loaded ? *loaded : nullptr;
}

}  // namespace movra::hand::testing
