// Managed package resolution: configured ids to loaded store packages.
#include "algorithms/module/package_resolution/package_resolution.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "algorithm-packages/package/release_manifest.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "algorithms/native_package/integrity/integrity.hpp"
#include "core/config/records.hpp"
#include "core/data_home/data_home.hpp"
#include "core/errors/refusal.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/text/ascii_identifier.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using packages::AlgorithmPackageError;
using packages::AlgorithmPackageErrorKind;
using packages::AlgorithmPackageManager;
using Failure = std::unexpected<std::string>;

// Passed to the store when it opens and used to find its folder for messages. The cache key spells
// the same folder name out separately, so the two must change together.
constexpr std::string_view kStoreDomain = "glove";

// Paths as messages show them: bytes that are not UTF-8 show as U+FFFD.

const json::Value* member(const json::Value& value, std::string_view key) {
  // Null means the value is not an object or lacks the key. A member that is present with a JSON
  // null still returns a pointer, so callers see it as a value of the wrong type and not as
  // absent.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The package store itself.
class StoreOperations final : public ManagedPackageStore {
 public:
  std::expected<AlgorithmPackageManager, AlgorithmPackageError> open_in(
      const fs::path& data_root, std::string_view domain, packages::StoreWarnings warnings) const override {
    return AlgorithmPackageManager::open_in(data_root, domain, std::move(warnings));
  }
  std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> acquire_runtime_packages(
      const AlgorithmPackageManager& manager, std::span<const RuntimePackageSelector> selectors,
      std::span<const AbiIdentity> supported) const override {
    // The store keeps its own plain record of an ABI identity.
    std::vector<packages::AbiIdentity> abis;
    abis.reserve(supported.size());
    // Copies family, major and minor one by one, since the store's record is a separate type that
    // happens to share the name.
    for (const AbiIdentity& abi : supported) abis.push_back({abi.family(), abi.major(), abi.minor()});
    return manager.acquire_runtime_packages({selectors.begin(), selectors.end()}, abis);
  }
  void sleep(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

const StoreOperations kStoreOperations;
// A process-wide pointer that owns nothing. ScopedManagedPackageStore swaps it, and whatever it
// points at must outlive every use made through store().
std::atomic<const ManagedPackageStore*> g_store{&kStoreOperations};

// Loads the pointer on each call, so callers must not assume that two calls reach the same store
// while a replacement is being installed or removed.
const ManagedPackageStore& store() { return *g_store.load(); }

// Only added to, never emptied: a store is opened, with its recovery, once
// per process and data root.
struct StoreCache {
  std::mutex mutex;
  // The key is the store folder alone and does not record which ManagedPackageStore opened it. A
  // replacement used with a data root seen earlier therefore gets the manager that was cached
  // first.
  std::vector<std::pair<fs::path, AlgorithmPackageManager>> entries;
};

// Initialization of a local static is thread-safe in C++, so concurrent first callers get the same
// cache.
StoreCache& store_cache() {
  static StoreCache* cache = new StoreCache();  // never destroyed: used until the process ends
  return *cache;
}

// Callers require the result to be exactly 1: zero and two or more are both refused, with the
// number in the message.
std::size_t count_of(const std::vector<AlgorithmManifest>& manifests, AlgorithmManifestKind kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(manifests, [&](const AlgorithmManifest& m) { return m.kind() == kind; }));
}

// A store's refusal of the packages, and what it found missing: a package
// with no current version (the first selector the listing has none for),
// named with the store folder and the installed ids; a store folder the
// data home cannot hold.
Refusal store_refusal(const AlgorithmPackageError& error, const fs::path& data_root,
                      const AlgorithmPackageManager* manager,
                      std::span<const RuntimePackageSelector> selectors) {
  // The cases run from the most specific to the plain one: busy with details, input/output or disk
  // space, package not installed, then the bare message. A case that lacks what it needs falls
  // through to the bare message.
  const AlgorithmPackageErrorKind kind = error.kind();
  // When the open itself failed there is no manager to ask, so the folder is worked out from the
  // data root, and the data root stands in when even that fails.
  const fs::path folder =
      manager != nullptr ? manager->root() : algorithms_dir(data_root, kStoreDomain).value_or(data_root);
  if (kind == AlgorithmPackageErrorKind::StoreBusy && error.details()) {
    std::string shown = bounded_escaped(text::path_shown(folder));
    return Refusal(error.message(), MissingDetails{.message = *error.details() + " (the store " + shown + ")",
                                                   .selector_kind = "path",
                                                   .selector_value = std::move(shown),
                                                   .candidates = {}});
  }
  if (kind == AlgorithmPackageErrorKind::IoError ||
      kind == AlgorithmPackageErrorKind::InsufficientDiskSpace) {
    return Refusal(error.message(), data_home_io_details(error.message(), folder, data_root));
  }
  const bool not_installed = kind == AlgorithmPackageErrorKind::NoStableCompatibleVersion ||
                             kind == AlgorithmPackageErrorKind::PackageVersionNotInstalled;
  // Naming a missing package needs the store's listing, which only an opened manager can give.
  if (!not_installed || manager == nullptr) return Refusal(error.message());
  auto listed = manager->list();
  // A listing that fails must not hide the first error, so the original message is returned and
  // the listing's own error is dropped.
  if (!listed) return Refusal(error.message());
  // One candidate per installed id (the listing has one entry per
  // version), told apart by both ends of the id: ids that share a long
  // beginning are still as many candidates and read differently.
  std::vector<std::string> ids;
  for (const packages::PackageListEntry& entry : *listed) {
    // Keeps the first occurrence in listing order: entries a 1.0, a 2.0 and b 1.0 give the ids a
    // and b.
    if (std::ranges::find(ids, entry.package_id) == ids.end()) ids.push_back(entry.package_id);
  }
  std::vector<std::string> installed;
  installed.reserve(ids.size());
  for (const std::string& id : ids) installed.push_back(bounded_ends_escaped(id));
  installed = listed_candidates(std::move(installed));
  for (const RuntimePackageSelector& selector : selectors) {
    if (!selector.package_id) continue;
    // Only an entry marked as default counts as current, so a package whose installed versions are
    // all non-default is still reported as missing.
    const bool current = std::ranges::any_of(*listed, [&](const packages::PackageListEntry& entry) {
      return entry.package_id == *selector.package_id && entry.is_default;
    });
    if (current) continue;
    std::string id = bounded_escaped(*selector.package_id);
    std::string full = error.message() + ": package " + id + " in the store " +
                       bounded_ends_escaped(text::path_shown(manager->root()));
    // The candidates can be moved out inside the loop because it returns here, at the first
    // selector without a current version.
    return Refusal(error.message(), MissingDetails{.message = std::move(full),
                                                   .selector_kind = "package",
                                                   .selector_value = std::move(id),
                                                   .candidates = std::move(installed)});
  }
  // Reached when every selector with an id has a current version in the listing, so there is no
  // missing package to name.
  return Refusal(error.message());
}

}  // namespace

std::expected<void, std::string> check_target_package_limit(const json::Value& config) {
  const json::Value* targets = member(config, "targets");
  // A configuration of the wrong shape passes here. This function judges only the number of
  // packages, and read_target_algorithms reports the wrong types.
  if (targets == nullptr || !targets->is_array()) return {};
  std::size_t index = 0;
  for (const auto& target : *targets) {
    const json::Value* algorithms = member(target, "algorithms");
    // Targets with 0, 1 and 2 packages fail with "target 2 accepts at most one algorithm package":
    // the number is the zero-based position, not the count.
    if (algorithms != nullptr && algorithms->is_array() && algorithms->size() > 1) {
      return Failure("target " + std::to_string(index) + " accepts at most one algorithm package");
    }
    // Advances for targets without algorithms too, so the reported number matches the position in
    // the configuration.
    ++index;
  }
  return {};
}

// Returns the ids in configuration order with repeats kept; resolve_managed_packages sorts them
// and removes duplicates. The first malformed target or element fails the whole read, and the ids
// gathered so far are dropped.
std::expected<std::vector<std::string>, std::string> read_target_algorithms(const json::Value& config) {
  std::vector<std::string> ids;
  const json::Value* targets = member(config, "targets");
  if (targets == nullptr) return ids;
  if (!targets->is_array()) return Failure("targets must be an array");
  for (const auto& target : *targets) {
    const json::Value* algorithms = member(target, "algorithms");
    // An absent list means the target uses no package, while a list of the wrong type is an error.
    if (algorithms == nullptr) continue;
    if (!algorithms->is_array()) return Failure("target algorithms must be an array");
    for (const auto& element : *algorithms) {
      auto algorithm = TargetAlgorithm::from_value(element);
      if (!algorithm) return Failure("invalid target algorithm: " + algorithm.error().message());
      ids.push_back(std::move(algorithm->id));
    }
  }
  return ids;
}

std::vector<AbiIdentity> supported_abi_list(const NativeAbiAdapterList& adapters) {
  std::vector<AbiIdentity> list;
  list.reserve(adapters.size());
  for (const auto& registration : adapters) {
    // A registered adapter's family passed the identifier rule already.
    auto identity = AbiIdentity::create(registration.family, registration.major, registration.minimum_minor);
    // An identity that cannot be made is left out without an error, so the list can be shorter
    // than the adapter list.
    if (identity) list.push_back(std::move(*identity));
  }
  return list;
}

// The registered minor version is a minimum and the major must be equal. An adapter for 1.2 takes
// packages at 1.2 and 1.5, and refuses 1.1 and 2.0. Swapping the two arguments would reverse the
// minor comparison.
bool is_supported_abi(std::span<const AbiIdentity> supported, const AbiIdentity& package) {
  return std::ranges::any_of(supported, [&](const AbiIdentity& entry) {
    return entry.family() == package.family() && entry.major() == package.major() &&
           entry.minor() <= package.minor();
  });
}

std::expected<ValidatedNativePackage, std::string> read_release_manifest(
    const fs::path& package_dir, std::string_view expected_platform, std::string_view expected_architecture,
    std::span<const AbiIdentity> supported) {
  const std::string name(kReleaseManifestName);
  const fs::path manifest_path = package_dir / name;
  std::error_code ec;
  // Looks at the entry itself and not at a link's destination, so a symbolic link fails the
  // regular file test below even when it points to a regular file.
  const auto status = fs::symlink_status(manifest_path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // A not_found status can come without an error code, so ENOENT is filled in to give the
    // message a meaningful system text.
    const int code = ec ? ec.value() : ENOENT;
    return Failure("package " + text::path_shown(package_dir) + " has no " + name + ": " +
                   platform::os_error_text(code));
  }
  if (status.type() != fs::file_type::regular) {
    return Failure("package " + text::path_shown(package_dir) + " " + name + " must be a regular file");
  }
  // Read without following a link, so a link swapped in after the check is
  // refused rather than read.
  auto bytes = platform::read_whole_file_no_follow(manifest_path);
  if (!bytes) {
    return Failure("failed to read package manifest " + text::path_shown(manifest_path) + ": " +
                   platform::os_error_text(bytes.error().code));
  }
  // Read from text with locations, so a member given twice is refused
  // instead of its last value silently winning.
  auto read = json::read_text(
      *bytes, [](const json::Node& node) { return packages::convert_release_manifest(node); });
  if (!read) {
    return Failure("invalid package manifest " + text::path_shown(manifest_path) + ": " +
                   read.error().message());
  }
  const packages::ReleaseManifestV1& m = *read;

  // The schema version is settled before any other field is judged, so a manifest of another
  // schema is refused for that reason and not for a field it uses differently.
  if (m.schema_version != 1) {
    return Failure("package manifest schema_version " + std::to_string(m.schema_version) + " is unsupported");
  }
  if (!text::is_ascii_identifier(m.package_id))
    return Failure("package_id must be a non-empty ASCII identifier");
  auto version = packages::read_semver(m.package_version);
  if (!version)
    return Failure("package_version " + bounded_escaped(m.package_version) +
                   " is invalid: " + version.error());
  // Compared as exact text with no aliases. The manifest's value goes through bounded_escaped
  // because it comes from a file and can hold anything, whereas the expected value comes from the
  // caller.
  if (m.platform != expected_platform) {
    return Failure("package platform " + bounded_escaped(m.platform) + " does not match " +
                   std::string(expected_platform));
  }
  if (m.architecture != expected_architecture) {
    return Failure("package architecture " + bounded_escaped(m.architecture) + " does not match " +
                   std::string(expected_architecture));
  }
  auto abi = AbiIdentity::create(m.abi_family, m.abi_version.major, m.abi_version.minor);
  if (!abi) return Failure(abi.error().message);
  // A well-formed ABI can still have no adapter. Stopping here means the library file is not
  // looked up for a package that could not be loaded.
  if (!is_supported_abi(supported, *abi)) {
    return Failure("package ABI " + abi->family() + " " + std::to_string(abi->major()) + "." +
                   std::to_string(abi->minor()) + " is unsupported");
  }
  // Both paths are judged as texts before either touches the file system.
  if (auto ok = validate_contained_relative_path(m.native_library, "native library"); !ok) {
    return Failure(std::move(ok.error()));
  }
  if (auto ok = validate_contained_relative_path(m.resource_root, "resource root"); !ok) {
    return Failure(std::move(ok.error()));
  }
  auto library = resolve_package_path(package_dir, m.native_library, "native library");
  if (!library) return Failure(std::move(library.error()));
  // With an error code argument a failed query returns false and does not throw, so a missing
  // library and one of the wrong type give the same refusal.
  if (!fs::is_regular_file(*library, ec)) return Failure("native library must be a regular file");
  auto resources = resolve_package_path(package_dir, m.resource_root, "resource root");
  if (!resources) return Failure(std::move(resources.error()));
  if (!fs::is_directory(*resources, ec)) return Failure("resource root must be a directory");
  // Runs last, once both paths are known to resolve to the right kinds of entry. No validated
  // record is returned until the package's contents agree with the manifest's file list.
  if (auto ok = verify_package_integrity(package_dir, m.files, m.native_library, m.resource_root); !ok) {
    return Failure(std::move(ok.error()));
  }
  // The version is written back from its parsed form, not copied from the manifest. The ABI
  // identity and both resolved paths are moved, so they must not be used after this point.
  return ValidatedNativePackage{package_dir,    m.package_id,    version->to_string(), m.platform,
                                m.architecture, std::move(*abi), std::move(*library),  std::move(*resources)};
}

std::string managed_package_error_text(std::string_view label, std::string_view phase,
                                       std::string_view message, std::string_view object_path) {
  std::string replaced;
  // An empty path has to be set apart: searching for empty text matches at once and advances by
  // zero characters, so the loop below would never end.
  if (object_path.empty()) {
    replaced = message;
  } else {
    std::size_t from = 0;
    for (std::size_t at = message.find(object_path); at != std::string_view::npos;
         at = message.find(object_path, from)) {
      // Copies the text before the match, then the placeholder. With the path /s/a, "cannot read
      // /s/a/lib" becomes "cannot read <managed-object>/lib", so the store's location stays out of
      // the message.
      replaced.append(message.substr(from, at - from)).append("<managed-object>");
      from = at + object_path.size();
    }
    // Adds what follows the last match, or the whole message when the path does not occur in it.
    replaced.append(message.substr(from));
  }
  return "managed package " + std::string(label) + " " + std::string(phase) + " failed: " + replaced;
}

std::expected<AlgorithmPackageManager, AlgorithmPackageError> open_managed_package_store(
    const fs::path& data_root, const packages::StoreWarnings& warnings) {
  const fs::path key = data_root / "glove" / "algorithms";
  StoreCache& cache = store_cache();
  // Held across a first open, so concurrent first calls open the store once.
  const std::lock_guard lock(cache.mutex);
  for (const auto& [path, manager] : cache.entries) {
    // Returns a copy of the cached manager. The warnings argument is not used on this path, so
    // only the call that opens the store can receive its warnings.
    if (path == key) return manager;  // path equality compares component by component
  }
  auto opened = store().open_in(data_root, kStoreDomain, warnings);
  // A failed open is not cached, so the next attempt tries again. The retry loop in
  // resolve_managed_packages depends on this when the store is busy.
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The cache takes a copy first and the caller then gets the original, so the order of these two
  // lines matters.
  cache.entries.emplace_back(key, *opened);
  return std::move(*opened);
}

std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> acquire_runtime_packages(
    const AlgorithmPackageManager& manager, std::span<const RuntimePackageSelector> selectors,
    std::span<const AbiIdentity> supported) {
  // Goes through the replaceable store, so a substitute installed by ScopedManagedPackageStore
  // also handles acquisitions.
  return store().acquire_runtime_packages(manager, selectors, supported);
}

// Carries P17 (docs/stores.md).
std::expected<std::vector<ResolvedNativePackage>, Refusal> resolve_managed_packages(
    const NativeAbiAdapterList& adapters, const fs::path& data_root, std::span<const std::string> package_ids,
    const packages::StoreWarnings& warnings) {
  std::vector<ResolvedNativePackage> resolved;
  const std::vector<AbiIdentity> supported = supported_abi_list(adapters);
  // Without a usable adapter the result is an empty success, even when ids were configured, and
  // the store is not opened.
  if (supported.empty()) return resolved;

  std::vector<std::string> ids(package_ids.begin(), package_ids.end());
  // Sorting brings equal ids together, which std::ranges::unique needs: b, a, b becomes a, b, b
  // and then a, b. It also makes the missing package named in a refusal independent of
  // configuration order.
  std::ranges::sort(ids);
  const auto [first_duplicate, last] = std::ranges::unique(ids);
  ids.erase(first_duplicate, last);
  if (ids.empty()) return resolved;
  std::vector<RuntimePackageSelector> selectors;
  selectors.reserve(ids.size());
  // Moves the ids out, so the vector holds only emptied strings afterwards. No version is
  // requested.
  for (auto& id : ids) selectors.push_back({std::move(id), std::nullopt});

  // Every attempt, each a new open and a new acquisition, counts against
  // the same window.
  std::optional<AlgorithmPackageManager> opened;
  auto attempted = packages::retry_while_store_busy(
      [&]() -> std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> {
        auto manager = open_managed_package_store(data_root, warnings);
        if (!manager) return std::unexpected(std::move(manager.error()));
        opened = *manager;
        return acquire_runtime_packages(*manager, selectors, supported);
      },
      [](std::chrono::nanoseconds pause) { store().sleep(pause); });
  if (!attempted) {
    return std::unexpected(
        store_refusal(attempted.error(), data_root, opened ? &*opened : nullptr, selectors));
  }
  std::vector<RuntimePackage> acquired = std::move(*attempted);

  // Each package moves out of `acquired` when it is worked on; on a failure
  // the rest, with their leases, go with the vector.
  for (auto& runtime : acquired) {
    // The label and the path text are taken before the runtime package is moved into the loader,
    // because the messages after that call still need them.
    const std::string label = runtime.package_id + "@" + runtime.package_version;
    const std::string path_text = text::path_shown(runtime.path);
    auto validated = read_release_manifest(runtime.path, platform::kPackagePlatform,
                                           platform::kPackageArchitecture, supported);
    // One bad package fails the whole resolution: the packages already resolved are dropped and
    // none is returned.
    if (!validated)
      return Failure(managed_package_error_text(label, "validation", validated.error(), path_text));
    // Hands over both the validated record and the runtime package with its lease, so neither may
    // be read again in this iteration.
    auto loaded = load_native_package(adapters, std::move(*validated), std::move(runtime));
    if (!loaded) {
      return Failure(managed_package_error_text(label, "loading", loaded.error().message, path_text));
    }
    const auto& manifests = (*loaded)->manifests();
    // Checked before the record is filled, since the loop below would otherwise let a second
    // manifest of the same kind overwrite the first.
    if (const auto n = count_of(manifests, AlgorithmManifestKind::Retargeting); n != 1) {
      return Failure("managed package " + label + " must provide exactly one retargeting capability, found " +
                     std::to_string(n));
    }
    if (const auto n = count_of(manifests, AlgorithmManifestKind::Calibration); n != 1) {
      return Failure("managed package " + label + " must provide exactly one calibration capability, found " +
                     std::to_string(n));
    }
    ResolvedNativePackage record;
    for (const auto& manifest : manifests) {
      // The two counts above are 1, so each field is assigned exactly once. Manifests of other
      // kinds match neither test and are passed over.
      if (const auto* r = manifest.retargeting()) record.retargeting = *r;
      if (const auto* c = manifest.calibration()) record.calibration = *c;
    }
    // The manifest list is a reference reached through this handle, so the handle moves only after
    // the copies have been taken.
    record.package = std::move(*loaded);
    resolved.push_back(std::move(record));
  }
  return resolved;
}

// Returns the real store even while a replacement is installed, so a substitute can forward to it
// without calling itself.
const ManagedPackageStore& package_store_operations() noexcept { return kStoreOperations; }

// Exchanges the pointer in one atomic step and remembers the old one. The effect covers the whole
// process and not just this thread, and the given store must outlive this object.
ScopedManagedPackageStore::ScopedManagedPackageStore(const ManagedPackageStore& store) noexcept
    : previous_(g_store.exchange(&store)) {}

// Puts back whatever was installed before, not necessarily the real store. Nested replacements
// must therefore end in the reverse order of their creation.
ScopedManagedPackageStore::~ScopedManagedPackageStore() { g_store.store(previous_); }

}  // namespace movra::algorithms
