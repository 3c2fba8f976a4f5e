#pragma once
// Managed package resolution: the package ids the configured targets name
// become loaded native packages, acquired from the package store under the
// data home with a lease each, their release manifests checked and their
// libraries loaded through the adapters. All or nothing: a failure leaves no
// library loaded and no lease held.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/retargeting/manifest/manifest.hpp"
#include "core/errors/refusal.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// One resolved package: copies of its only retargeting and its only
// calibration manifest, and the shared loaded package that holds the store
// lease until its library is unloaded.
struct ResolvedNativePackage {
  RetargetingManifest retargeting;
  CalibrationManifest calibration;
  std::shared_ptr<const LoadedNativePackage> package;
  // The bone configuration of the route a copy was taken from, where a
  // capture plan put it; absent on every record the resolution makes.
  std::optional<BoneConfiguration> bone_configuration;

  [[nodiscard]] const std::string& package_id() const { return package->descriptor().package_id; }
  // The package's SemVer text.
  [[nodiscard]] const std::string& version_text() const { return package->descriptor().package_version; }
};

// Which packages to acquire: the store's selector. Resolution always names
// the id and leaves the version to the store (its current release).
using RuntimePackageSelector = packages::RuntimePackageSelector;

// "target {i} accepts at most one algorithm package" for the first target
// whose "algorithms" array has more than one element. Everything else is
// left to read_target_algorithms.
[[nodiscard]] std::expected<void, std::string> check_target_package_limit(const json::Value& config);

// Every configured package id in document order, duplicates kept: "targets
// must be an array", "target algorithms must be an array", "invalid target
// algorithm: {reader's text}".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_target_algorithms(
    const json::Value& config);

// The identity of every adapter, in registration order (the minor is the
// lowest package minor the adapter takes).
[[nodiscard]] std::vector<AbiIdentity> supported_abi_list(const NativeAbiAdapterList& adapters);
// Some entry of the same family and major whose minor is not above the
// package's.
[[nodiscard]] bool is_supported_abi(std::span<const AbiIdentity> supported, const AbiIdentity& package);

// Reads and checks <package_dir>/RELEASE_MANIFEST.json (not followed when a
// link) and the package's files. `package_dir` is absolute and canonical. The
// expected pair is the platform layer's package platform and architecture.
[[nodiscard]] std::expected<ValidatedNativePackage, std::string> read_release_manifest(
    const std::filesystem::path& package_dir, std::string_view expected_platform,
    std::string_view expected_architecture, std::span<const AbiIdentity> supported);

// The packages the ids name, in id order, each once. No adapter or no id:
// empty, and the store is not opened. A busy store is retried as every
// caller of the store retries it (packages::retry_while_store_busy, through
// the store's sleep); other store errors end it at once with the store's
// message. A package with no current version and a store that cannot be
// opened say what is missing: the package id, the store folder and the
// installed ids; the store folder in the data home; a store still busy,
// that another program is using it and creation may be tried again. The
// store's warnings go to `warnings`. Runs on the calling thread.
[[nodiscard]] std::expected<std::vector<ResolvedNativePackage>, Refusal> resolve_managed_packages(
    const NativeAbiAdapterList& adapters, const std::filesystem::path& data_root,
    std::span<const std::string> package_ids, const packages::StoreWarnings& warnings = {});

// The store of <data_root>/glove/algorithms, opened once per process and
// data root (roots compared by component); a failed open is not kept, so
// the next call opens again. Thread-safe: concurrent first calls open once.
[[nodiscard]] std::expected<packages::AlgorithmPackageManager, packages::AlgorithmPackageError>
open_managed_package_store(const std::filesystem::path& data_root,
                           const packages::StoreWarnings& warnings = {});

// One RuntimePackage per selector, each holding its lease, from the store
// behind `manager`.
[[nodiscard]] std::expected<std::vector<RuntimePackage>, packages::AlgorithmPackageError>
acquire_runtime_packages(const packages::AlgorithmPackageManager& manager,
                         std::span<const RuntimePackageSelector> selectors,
                         std::span<const AbiIdentity> supported);

// "managed package {label} {phase} failed: {message}", with every
// occurrence of `object_path` in the message replaced by "<managed-object>"
// so no store-internal path reaches the caller.
[[nodiscard]] std::string managed_package_error_text(std::string_view label, std::string_view phase,
                                                     std::string_view message, std::string_view object_path);

// The store operations resolution reaches, and its retry pause: the package
// store by default; tests install a fake with ScopedManagedPackageStore.
class ManagedPackageStore {
 public:
  virtual ~ManagedPackageStore() = default;
  [[nodiscard]] virtual std::expected<packages::AlgorithmPackageManager, packages::AlgorithmPackageError>
  open_in(const std::filesystem::path& data_root, std::string_view domain,
          packages::StoreWarnings warnings) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<RuntimePackage>, packages::AlgorithmPackageError>
  acquire_runtime_packages(const packages::AlgorithmPackageManager& manager,
                           std::span<const RuntimePackageSelector> selectors,
                           std::span<const AbiIdentity> supported) const = 0;
  virtual void sleep(std::chrono::nanoseconds duration) const = 0;
};

// The package store itself, the default: a test's fake may pass its store
// operations on to it.
[[nodiscard]] const ManagedPackageStore& package_store_operations() noexcept;

// Installs `store` process-wide for its lifetime; the caller keeps it alive.
// Not for concurrent use with a running resolution.
class ScopedManagedPackageStore {
 public:
  explicit ScopedManagedPackageStore(const ManagedPackageStore& store) noexcept;
  ~ScopedManagedPackageStore();
  ScopedManagedPackageStore(const ScopedManagedPackageStore&) = delete;
  ScopedManagedPackageStore& operator=(const ScopedManagedPackageStore&) = delete;

 private:
  const ManagedPackageStore* previous_;
};

}  // namespace movra::algorithms
