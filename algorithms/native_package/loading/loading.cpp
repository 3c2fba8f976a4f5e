// Adapter registration, the target type handler, package loading and the
// checked entry points of a loaded package.

#include "algorithms/native_package/loading/loading.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/native_package/paths/package_path.hpp"
#include "core/config/records.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {

namespace {

// Returns the bare error, which converts to whichever expected type the calling function returns.
std::unexpected<NativePackageError> fail(std::string message) {
  return std::unexpected(NativePackageError{std::move(message)});
}

// Matches the type's text exactly. The list is held in a local so that both iterators belong to
// the same one.
bool serves(const NativeAbiAdapter& adapter, std::string_view type) {
  const auto types = adapter.target_types();
  return std::any_of(types.begin(), types.end(), [&](const TargetType& t) { return t.text() == type; });
}

// Both parts come from the caller's request, so they go through bounded_escaped before entering a
// message.
std::string selection_text(const AlgorithmSelection& algorithm) {
  return bounded_escaped(algorithm.id) + "@" + bounded_escaped(version_text(algorithm.version));
}

// get_if skips manifests of the other kind, so a calibration algorithm never answers for a
// retargeting one with the same id and version. The result points into `manifests` and is valid
// only while that vector is unchanged; null means no match.
template <class Manifest>
const Manifest* find_manifest(const std::vector<AlgorithmManifest>& manifests,
                              const AlgorithmSelection& algorithm) {
  for (const auto& manifest : manifests) {
    const auto* typed = std::get_if<Manifest>(&manifest.value);
    if (typed != nullptr && typed->id == algorithm.id && typed->version == algorithm.version) return typed;
  }
  return nullptr;
}

}  // namespace

std::string version_text(const std::optional<std::string>& version) {
  return version ? *version : std::string("<unversioned>");
}

// All checks come before the append, so a refused adapter leaves the list as it was. `adapter`
// must not be null, as it is used at once.
std::expected<void, NativePackageError> register_native_abi_adapter(
    NativeAbiAdapterList& list, std::shared_ptr<const NativeAbiAdapter> adapter) {
  const AbiIdentity identity = adapter->abi_identity();
  const auto types = adapter->target_types();
  if (types.empty()) {
    return fail("native ABI adapter " + identity.family() + " " + std::to_string(identity.major()) +
                " must declare at least one target type");
  }
  // Keeping each target type with one adapter makes the lookup by type independent of registration
  // order.
  for (const auto& type : types) {
    for (const auto& registered : list) {
      if (serves(*registered.adapter, type.text())) {
        return fail("duplicate native ABI adapter target type " + type.text());
      }
    }
  }
  // The minor version does not set two adapters apart: with family and major equal, a second one
  // is refused whatever its minor.
  for (const auto& registered : list) {
    if (registered.family == identity.family() && registered.major == identity.major()) {
      return fail("duplicate native ABI adapter for family and major " + identity.family() + " " +
                  std::to_string(identity.major()) + "; registered minimum minor conflicts with " +
                  std::to_string(identity.minor()));
    }
  }
  // The adapter's own minor becomes the lowest package minor it accepts. `identity` was taken
  // earlier, so moving `adapter` here is harmless to it.
  list.push_back({identity.family(), identity.major(), identity.minor(), std::move(adapter)});
  return {};
}

// Searches the handler's own list, so an adapter registered elsewhere after construction is not
// seen.
bool NativeAdapterTargetTypeHandler::supports_target_type(std::string_view target_type) const {
  return std::any_of(adapters_.begin(), adapters_.end(),
                     [&](const NativeAbiAdapterRegistration& r) { return serves(*r.adapter, target_type); });
}

// An empty result means the target is valid; otherwise the text says why not. The resolved side is
// only a test here and is dropped.
std::optional<std::string> NativeAdapterTargetTypeHandler::validate_target(const Target& target) const {
  for (const auto& registration : adapters_) {
    if (serves(*registration.adapter, target.type.text())) {
      auto resolved = registration.adapter->resolve_target_side(target);
      if (!resolved) return std::move(resolved.error());
      return std::nullopt;
    }
  }
  throw InvariantFailure("Algorithms handler only validates supported target types");
}

// Descriptor, manifests and adapter share one heap record so that the destructor can release them
// together at a chosen point.
LoadedNativePackage::LoadedNativePackage(Parts parts)
    : descriptor_(std::make_unique<Description>(
          Description{std::move(parts.descriptor), std::move(parts.manifests), std::move(parts.adapter)})),
      runtime_package_(std::move(parts.runtime_package)),
      package_(std::move(parts.package)),
      library_(std::move(parts.library)) {}

// Left to themselves, members go in reverse order of declaration, which would destroy library_
// before package_. The explicit resets prevent that, so a new member that depends on the library
// has to be released here as well.
LoadedNativePackage::~LoadedNativePackage() {
  // The package object may call into the library, and the store may reclaim
  // the files once the lease goes: this order, whatever the members' order.
  package_.reset();
  descriptor_.reset();
  library_.close();
  runtime_package_.reset();
}

// Picks an adapter, opens the library, lets the adapter load the package, then checks what the
// package reports about itself. Each failure after opening first drops the package object, if
// there is one, then closes the library, and only then releases the lease.
std::expected<std::shared_ptr<const LoadedNativePackage>, NativePackageError> load_native_package(
    const NativeAbiAdapterList& adapters, ValidatedNativePackage descriptor,
    std::optional<RuntimePackage> runtime_package) {
  // Whatever fails, the descriptor and the lease go before the error returns.
  const auto failed = [&](std::string message) {
    // An explicit reset fixes the moment of release; a by-value parameter may otherwise live until
    // the end of the caller's full expression.
    runtime_package.reset();
    return fail(std::move(message));
  };
  const AbiIdentity& abi = descriptor.abi;
  const NativeAbiAdapterRegistration* chosen = nullptr;
  // An adapter registered as major 2 with minimum minor 3 takes packages of ABI 2.3 and 2.7, but
  // not 2.2 or 3.3.
  for (const auto& registration : adapters) {
    if (registration.family == abi.family() && registration.major == abi.major() &&
        registration.minimum_minor <= abi.minor()) {
      chosen = &registration;
      break;
    }
  }
  if (chosen == nullptr) return failed("no native ABI adapter for " + abi.text());

  // Opening a shared library can run its initialisers, so this waits until an adapter has been
  // found.
  auto library = platform::DynamicLibrary::open(descriptor.native_library);
  if (!library) {
    return failed("failed to load native library " + descriptor.native_library.string() + ": " +
                  library.error());
  }
  auto package = chosen->adapter->load_package(descriptor, *library);
  if (!package) {
    // There is no package object on this path, so only the library has to be undone.
    library->close();
    return failed("native ABI adapter " + abi.family() + " failed to load package " +
                  bounded_escaped(descriptor.package_id) + ": " + package.error().message);
  }
  // Held by value because the message below uses it after package->reset(), which destroys the
  // package object inside the still valid result.
  const AbiIdentity reported = (*package)->info().abi_identity();
  if (reported != abi) {
    package->reset();
    library->close();
    return failed("package " + bounded_escaped(descriptor.package_id) + " reported ABI " + reported.text() +
                  ", expected " + abi.text());
  }
  // A vector of its own, so the duplicate message can still name the manifest after the package
  // object is gone.
  std::vector<AlgorithmManifest> manifests = (*package)->info().algorithm_manifests();
  std::set<std::tuple<AlgorithmManifestKind, std::string, std::optional<std::string>>> seen;
  for (const auto& manifest : manifests) {
    // The kind is part of the key, so a retargeting and a calibration algorithm may share id and
    // version. Two absent versions compare equal, so two unversioned manifests of one kind and id
    // collide.
    if (!seen.emplace(manifest.kind(), manifest.id(), manifest.version()).second) {
      package->reset();
      library->close();
      return failed("native package " + bounded_escaped(descriptor.package_id) +
                    " contains duplicate algorithm manifest " + std::string(to_text(manifest.kind())) + " " +
                    bounded_escaped(manifest.id()) + "@" + bounded_escaped(version_text(manifest.version())));
    }
  }
  // Shared ownership is required: the entry points call shared_from_this, which throws for an
  // object no shared_ptr owns. The adapter is copied, so the list keeps its share.
  return std::make_shared<const LoadedNativePackage>(
      LoadedNativePackage::Parts{std::move(descriptor), std::move(manifests), std::move(runtime_package),
                                 std::move(*package), chosen->adapter, std::move(*library)});
}

// Fails only when the algorithm is unknown; a successful but empty optional means that no artifact
// is needed.
std::expected<std::optional<std::string>, NativePackageError>
LoadedNativePackage::required_calibration_artifact(const AlgorithmSelection& algorithm) const {
  const auto* manifest = find_manifest<RetargetingManifest>(manifests(), algorithm);
  if (manifest == nullptr) {
    return fail("retargeting algorithm " + selection_text(algorithm) +
                " is not available in native package " + bounded_escaped(descriptor().package_id));
  }
  return adapter().required_calibration_artifact(shared_from_this(), *manifest);
}

std::expected<std::unique_ptr<Retargeter>, NativePackageError> LoadedNativePackage::create_retargeter(
    const SourceId& source, const TargetId& target, const AlgorithmSelection& algorithm,
    const ValidatedCalibrationArtifact* artifact, const BoneConfiguration* bone_configuration) const {
  const auto* manifest = find_manifest<RetargetingManifest>(manifests(), algorithm);
  // An unknown algorithm and an unsupported target give the same text. The null test has to come
  // first.
  if (manifest == nullptr || !manifest->supports_target(target)) {
    return fail("retargeting algorithm " + selection_text(algorithm) + " is not available for target " +
                bounded_escaped(target.text()) + " in native package " +
                bounded_escaped(descriptor().package_id));
  }
  const auto self = shared_from_this();
  // The adapter is asked again here, so a caller that skipped required_calibration_artifact is
  // still held to the requirement. If none is required, `artifact` is passed on as given.
  if (const auto required = adapter().required_calibration_artifact(self, *manifest)) {
    if (artifact == nullptr) {
      return fail("retargeting algorithm " + selection_text(algorithm) +
                  " requires validated calibration artifact " + bounded_escaped(*required));
    }
    // Compared as package paths through same_package_path, not as plain text.
    if (!same_package_path(artifact->relative_path, *required)) {
      return fail("retargeting algorithm " + selection_text(algorithm) + " requires calibration artifact " +
                  bounded_escaped(*required) + ", received " + bounded_escaped(artifact->relative_path));
    }
  }
  // Checked at each creation rather than once at loading, so a file changed in between is noticed.
  // Null skips the check and reaches the adapter as null.
  if (bone_configuration != nullptr) {
    if (auto verified = verify_bone_configuration_fingerprint(*bone_configuration); !verified) {
      return fail(std::move(verified.error()));
    }
  }
  // Passing `self` lets the retargeter share ownership of the package, and so keep its library
  // loaded.
  return adapter().create_retargeter(self, source, target, *manifest, artifact, bone_configuration);
}

// Searches calibration manifests only. Unlike create_retargeter, it takes no artifact and leaves
// judging the target to the adapter.
std::expected<std::unique_ptr<Calibrator>, NativePackageError> LoadedNativePackage::create_calibrator(
    const SourceId& source, const TargetId& target, const AlgorithmSelection& algorithm,
    const BoneConfiguration* bone_configuration) const {
  const auto* manifest = find_manifest<CalibrationManifest>(manifests(), algorithm);
  if (manifest == nullptr) {
    return fail("calibration algorithm " + selection_text(algorithm) +
                " is not available in native package " + bounded_escaped(descriptor().package_id));
  }
  if (bone_configuration != nullptr) {
    if (auto verified = verify_bone_configuration_fingerprint(*bone_configuration); !verified) {
      return fail(std::move(verified.error()));
    }
  }
  return adapter().create_calibrator(shared_from_this(), source, target, *manifest, bone_configuration);
}

}  // namespace movra::algorithms
