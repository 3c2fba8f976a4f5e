/*
 * Turns the SDK's private skeleton package into one route for each enabled glove. The package is
 * first validated and loaded into a single record, or into a text that says why not; that result,
 * good or bad, is then tried against each glove. Failures travel as data: a package that did not
 * load or a glove that does not fit gives an unavailable route with its reason, so the caller
 * still gets the complete list. An available route holds the binding made by the builder in the
 * context.
 */
#include "algorithms/module/builtin_skeleton/builtin_skeleton.hpp"

#include <set>
#include <utility>

#include "core/json/value.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/fs.hpp"
#include "platform/fs_tree.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms {
namespace {

std::size_t skeleton_manifest_count(const std::vector<AlgorithmManifest>& manifests,
                                    AlgorithmManifestKind kind) {
  std::size_t n = 0;
  for (const auto& manifest : manifests) n += manifest.kind() == kind ? 1 : 0;
  return n;
}

BuiltinSkeletonRoute skeleton_unavailable(std::string source, TargetId target, std::string reason) {
  return {BuiltinSkeletonUnavailable{std::move(reason)}, std::move(source), std::move(target)};
}

}  // namespace

PackageCapabilities capabilities_of(const ResolvedNativePackage& package) {
  return {package.retargeting, package.calibration, std::nullopt, package.package};
}

RetargetingBindingBuilder standard_skeleton_binding_builder(BindingCalibrationInputs inputs) {
  // Captures the inputs by value, so the builder holds its own copy after this function returns.
  // The binding error is reduced to its text, the form in which a route reports its reason.
  return [inputs](const SourceId& source, const TargetId& target, const ResolvedNativePackage& package,
                  const BoneConfiguration& bones) -> std::expected<RetargetingBinding, std::string> {
    auto binding = build_retargeting_binding(source, target, capabilities_of(package), inputs, bones);
    if (!binding) return std::unexpected(binding.error().message());
    return std::move(*binding);
  };
}

std::expected<ValidatedNativePackage, std::string> bootstrap_private_package(
    const std::filesystem::path& root, std::span<const AbiIdentity> supported) {
  auto canonical = platform::canonical_path(root);
  if (!canonical) {
    return std::unexpected("failed to resolve private package root: " +
                           platform::os_error_text(canonical.error().code));
  }
  auto validated = read_release_manifest(*canonical, platform::kPackagePlatform,
                                         platform::kPackageArchitecture, supported);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // A package can pass the manifest check and still be refused here: this path goes round the
  // managed store, so it is kept to the one package id.
  if (validated->package_id != kBuiltinSkeletonPackageId) {
    return std::unexpected(
        std::string("the direct bootstrap accepts only the SDK-private skeleton package identity"));
  }
  return validated;
}

BuiltinSkeletonPackage load_builtin_skeleton_package(const BuiltinSkeletonModuleContext& context) {
  // The two cheap conditions come first, each with its own text, before anything is read from the
  // package folder.
  if (!context.package_path) {
    return std::unexpected(std::string("built-in skeleton package is not installed for this SDK"));
  }
  const std::vector<AbiIdentity> supported = supported_abi_list(context.adapters);
  if (supported.empty()) {
    return std::unexpected(std::string("built-in skeleton package has no registered native ABI adapter"));
  }
  auto validated = bootstrap_private_package(*context.package_path, supported);
  if (!validated) return std::unexpected("built-in skeleton package validation failed: " + validated.error());
  // No store lease: the package is the SDK's own folder.
  auto loaded = load_native_package(context.adapters, std::move(*validated), std::nullopt);
  if (!loaded) return std::unexpected("built-in skeleton package loading failed: " + loaded.error().message);

  // Returning early drops `loaded`, which unloads the library again.
  const auto& manifests = (*loaded)->manifests();
  // Exactly one manifest of each kind is required because the loop below simply overwrites: with
  // two retargeting manifests the last one listed would win silently.
  if (const auto n = skeleton_manifest_count(manifests, AlgorithmManifestKind::Retargeting); n != 1) {
    return std::unexpected(
        "built-in skeleton package must provide exactly one retargeting algorithm, found " +
        std::to_string(n));
  }
  if (const auto n = skeleton_manifest_count(manifests, AlgorithmManifestKind::Calibration); n != 1) {
    return std::unexpected(
        "built-in skeleton package must provide exactly one calibration capability, found " +
        std::to_string(n));
  }
  ResolvedNativePackage record;
  for (const auto& manifest : manifests) {
    if (const auto* r = manifest.retargeting()) record.retargeting = *r;
    if (const auto* c = manifest.calibration()) record.calibration = *c;
  }
  // The hand resource the skeleton drives: one name however often it is
  // listed; entries without a name do not count, nor does their kind.
  std::set<std::string> names;
  // Entries x, x and one without a name leave a set of one and pass. Entries x and y give 2, and a
  // list with only nameless entries gives 0; both are refused below.
  for (const auto& endpoint : record.retargeting.supported_targets) {
    if (endpoint.name && !endpoint.name->empty()) names.insert(*endpoint.name);
  }
  if (names.size() != 1) {
    return std::unexpected(
        "built-in skeleton package must declare one unique non-empty hand resource, found " +
        std::to_string(names.size()));
  }
  // Hands the loaded library to the record, which keeps it loaded after this function returns.
  record.package = std::move(*loaded);
  return record;
}

BuiltinSkeletonRoute resolve_builtin_skeleton_route(const BuiltinSkeletonPackage& package,
                                                    const BuiltinSkeletonBuildContext& context,
                                                    const DeviceSpec& device) {
  // The device's own side wins; the "side" setting is looked at only when that is absent. A
  // setting that is not a string is ignored and counts as no side.
  std::optional<std::string> side_text = device.side;
  if (!side_text) {
    const json::Value* from_settings = json::find_member(device.settings, "side");
    if (from_settings != nullptr && from_settings->is_string()) side_text = from_settings->get<std::string>();
  }
  std::optional<Side> side;
  std::optional<std::string> side_error;
  if (side_text) {
    auto checked = Side::create(*side_text);
    if (checked) {
      side = std::move(*checked);
    } else {
      // Kept for later instead of returned at once, because even an unavailable route has to carry
      // a source and a target.
      side_error = checked.error().message();
    }
  }
  // Dereferenced without a check, so this literal must stay a text that TargetType::create
  // accepts.
  const TargetType hand = *TargetType::create("hand");
  // `side` is empty here when it was missing or refused, and the target is then built without one.
  TargetId target = TargetId::from_parts(hand, std::string(kBuiltinSkeletonTargetName), side);
  std::string source = device.source.text();

  // Tested before the missing side: `side` is empty in both cases, and the other order would hide
  // why the text was refused.
  if (side_error) return skeleton_unavailable(std::move(source), std::move(target), std::move(*side_error));
  if (!side) {
    return skeleton_unavailable(std::move(source), std::move(target),
                                "finalized glove source has no physical side");
  }
  // Comes after the side checks, so a glove without a side reports that even when the package is
  // missing too.
  if (!package) return skeleton_unavailable(std::move(source), std::move(target), package.error());

  bool matched = false;
  // The first match ends the search. A pattern that cannot be evaluated makes the route
  // unavailable, but only if no earlier pattern matched.
  for (const SourcePattern& pattern : package->retargeting.supported_sources) {
    auto match = match_source_pattern(pattern, device.source, device.type.text(), context.extensions);
    if (!match) {
      return skeleton_unavailable(std::move(source), std::move(target),
                                  "built-in skeleton source matching failed: " + match.error());
    }
    if (*match) {
      matched = true;
      break;
    }
  }
  if (!matched || !package->retargeting.supports_target(target)) {
    // Built in full before the return, which moves `source` and `target` away.
    std::string reason = "built-in skeleton package does not support " + bounded_escaped(source) + " -> " +
                         bounded_escaped(target.text());
    return skeleton_unavailable(std::move(source), std::move(target), std::move(reason));
  }
  if (!context.config.data_root) {
    return skeleton_unavailable(std::move(source), std::move(target),
                                "Movra data root was not frozen during SDK construction");
  }
  // Both the side and the data root were checked above, so `side` can be dereferenced here.
  auto bones = load_bone_configuration(BoneConfigurationHome::from_data_root(context.config.data_root),
                                       context.algorithms.calibration.operator_id, side->text());
  if (!bones) {
    return skeleton_unavailable(std::move(source), std::move(target),
                                "built-in skeleton bone configuration failed: " + bones.error());
  }
  // `target` is not moved here, since both outcomes below still put it into the route.
  auto binding = context.build_binding(device.source, target, *package, *bones);
  if (!binding) return skeleton_unavailable(std::move(source), std::move(target), std::move(binding.error()));
  return {BuiltinSkeletonAvailable{std::move(*binding)}, std::move(source), std::move(target)};
}

std::vector<BuiltinSkeletonRoute> resolve_builtin_skeleton_routes(
    const BuiltinSkeletonPackage& package, const BuiltinSkeletonBuildContext& context) {
  std::vector<BuiltinSkeletonRoute> routes;
  for (const DeviceSpec& device : context.config.devices) {
    // Skipped devices leave no entry at all: an enabled glove, a disabled glove and an enabled
    // device of another type give one route. Routes keep the order of the configured devices.
    if (!device.enabled || device.type.text() != "glove") continue;
    routes.push_back(resolve_builtin_skeleton_route(package, context, device));
  }
  return routes;
}

}  // namespace movra::algorithms
