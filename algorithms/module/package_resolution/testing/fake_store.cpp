// The fake package store and the package packer.
#include "algorithms/module/package_resolution/testing/fake_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "platform/clock.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms::testing {

namespace fs = std::filesystem;
using packages::AlgorithmPackageError;
using packages::AlgorithmPackageErrorKind;

namespace {

// Answers the store operations for tests: opening goes on to the real package manager, so the
// store's folders exist, while acquisition is served from the `installed` map. An acquisition
// records its selectors, lets the busy settings refuse it, then pairs the fixture folder of a
// found id with a counted lease. The release callback shares ownership of the counter, so leases
// may outlive the fake. Pauses move a test clock instead of waiting, which is how `busy_until`
// comes to pass.
std::shared_ptr<PackageLease> counted_lease(const packages::AlgorithmPackageManager& manager,
                                            const std::string& id, const FakePackage& package,
                                            const std::shared_ptr<LeaseCounter>& counter) {
  packages::CatalogRecord record;
  record.package_id = id;
  record.package_version = package.version;
  record.platform = platform::kPackagePlatform;
  record.arch = platform::kPackageArchitecture;
  counter->live.fetch_add(1);
  return recording_lease(packages::lease_file_path(manager.root(), record), [counter] {
    counter->live.fetch_sub(1);
    counter->released.fetch_add(1);
    if (counter->log) append_line(*counter->log, "lease released");
  });
}

}  // namespace

std::expected<packages::AlgorithmPackageManager, AlgorithmPackageError> FakeManagedStore::open_in(
    const fs::path& data_root, std::string_view domain, packages::StoreWarnings warnings) const {
  ++opens;
  // Checked after the count, so a refused open still shows in `opens`.
  if (open_failure) return std::unexpected(*open_failure);
  return packages::AlgorithmPackageManager::open_in(data_root, domain, std::move(warnings));
}

std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> FakeManagedStore::acquire_runtime_packages(
    const packages::AlgorithmPackageManager& manager, std::span<const RuntimePackageSelector> selectors,
    std::span<const AbiIdentity> /*supported*/) const {
  ++acquisitions;
  selectors_seen.emplace_back(selectors.begin(), selectors.end());
  // With `busy_attempts` at 2, two calls fail and the third goes on to the clock check.
  if (busy_attempts > 0) {
    --busy_attempts;
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::StoreBusy, busy_message));
  }
  if (busy_until && platform::monotonic_seconds() < *busy_until) {
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::StoreBusy, busy_message));
  }
  std::vector<RuntimePackage> out;
  for (const auto& selector : selectors) {
    const auto found = installed.find(selector.package_id.value_or(""));
    if (found == installed.end()) {
      // One unknown id fails the whole call; leases already in `out` are dropped with it.
      return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::NoStableCompatibleVersion,
                                                   "no current package version is installed"));
    }
    out.push_back(RuntimePackage{found->first, found->second.version, found->second.dir,
                                 counted_lease(manager, found->first, found->second, leases),
                                 found->second.is_default});
  }
  return out;
}

void FakeManagedStore::sleep(std::chrono::nanoseconds duration) const {
  ++sleeps;
  // The clock counts in seconds: a 5 ms pause advances it by 0.005.
  if (clock != nullptr) clock->advance(std::chrono::duration<double>(duration).count());
}

std::string zip_package(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so the second test is what keeps a link to a file out of
    // the archive.
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the member order repeatable.
  std::ranges::sort(files);
  std::vector<packages::zip::testing::BuilderEntry> entries;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back(packages::zip::testing::stored(fs::relative(file, dir).generic_string(), bytes));
  }
  return packages::zip::testing::build_zip(entries);
}

}  // namespace movra::algorithms::testing
