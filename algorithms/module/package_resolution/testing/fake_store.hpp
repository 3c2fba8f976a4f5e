#pragma once
// Test support for package resolution: a store that hands out fixture
// package folders with leases that count their holders, can be busy for a
// number of attempts or until a test clock time, and notes every call; and
// a package folder packed as a ZIP archive.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/module/package_resolution/package_resolution.hpp"

namespace movra::testing {
class ManualClock;
}

namespace movra::algorithms::testing {

// Counts live leases; each release also appends "lease released" to `log`
// when one is given (the stand-in library's trace, so one file shows the
// order of unload and release). The leases are the store's own, on the
// release's lease file of the store the fake opened.
struct LeaseCounter {
  std::atomic<int> live{0};
  std::atomic<int> released{0};
  std::optional<std::filesystem::path> log;
};

struct FakePackage {
  std::string version = "1.0.0";
  std::filesystem::path dir;  // canonical
  bool is_default = true;
};

// Opens the real store under the data root (so its folders exist) unless
// `open_failure` is set; acquires from `installed` by id.
class FakeManagedStore final : public ManagedPackageStore {
 public:
  FakeManagedStore() = default;

  std::expected<packages::AlgorithmPackageManager, packages::AlgorithmPackageError> open_in(
      const std::filesystem::path& data_root, std::string_view domain,
      packages::StoreWarnings warnings) const override;
  std::expected<std::vector<RuntimePackage>, packages::AlgorithmPackageError> acquire_runtime_packages(
      const packages::AlgorithmPackageManager& manager, std::span<const RuntimePackageSelector> selectors,
      std::span<const AbiIdentity> supported) const override;
  // Advances `clock` by the pause when one is set; never sleeps.
  void sleep(std::chrono::nanoseconds duration) const override;

  std::map<std::string, FakePackage> installed;
  std::shared_ptr<LeaseCounter> leases = std::make_shared<LeaseCounter>();
  std::optional<packages::AlgorithmPackageError> open_failure;
  // StoreBusy with `busy_message` for this many acquisitions, and while the
  // clock reads before `busy_until`.
  mutable int busy_attempts = 0;
  std::optional<double> busy_until;
  std::string busy_message = "algorithm package store is busy";
  movra::testing::ManualClock* clock = nullptr;

  mutable int opens = 0;
  mutable int acquisitions = 0;
  mutable int sleeps = 0;
  mutable std::vector<std::vector<RuntimePackageSelector>> selectors_seen;
};

// A ZIP of every regular file below `dir` (names relative, '/'-separated,
// in path order), each member stored uncompressed.
std::string zip_package(const std::filesystem::path& dir);

}  // namespace movra::algorithms::testing
