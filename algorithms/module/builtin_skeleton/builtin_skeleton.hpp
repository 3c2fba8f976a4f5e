#pragma once
// The SDK-private skeleton package: loaded once per instance from the folder
// the configuration names, never from the package store, and one route per
// enabled glove from its source to the "hand.skeleton.<side>" target. Nothing
// here fails the instance: a missing or broken package or bone configuration
// only makes routes unavailable, each with its reason. Runs on the thread
// that builds the instance.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithm-packages/package/validation.hpp"
#include "algorithms/config/config.hpp"
#include "algorithms/module/builtin_skeleton/retargeting_binding.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "core/config/records.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra::algorithms {

// The one id of the skeleton package, which public package management refuses.
inline constexpr std::string_view kBuiltinSkeletonPackageId = packages::kPrivateSkeletonPackageId;
inline constexpr std::string_view kBuiltinSkeletonTargetName = "skeleton";

// The adapters registered with the instance and the configured package
// folder, if any.
struct BuiltinSkeletonModuleContext {
  const NativeAbiAdapterList& adapters;
  std::optional<std::filesystem::path> package_path;
};

using BuiltinSkeletonPackage = std::expected<ResolvedNativePackage, std::string>;

// Loads the package without a store lease: "built-in skeleton package ..."
// texts for no path, no adapter, a failed validation or load, not exactly one
// retargeting or calibration manifest, or not exactly one distinct non-empty
// target name. Nothing stays loaded on failure.
[[nodiscard]] BuiltinSkeletonPackage load_builtin_skeleton_package(
    const BuiltinSkeletonModuleContext& context);

// The release manifest of the canonical `root` read for the platform layer's
// package pair, which must name the skeleton package's id.
[[nodiscard]] std::expected<ValidatedNativePackage, std::string> bootstrap_private_package(
    const std::filesystem::path& root, std::span<const AbiIdentity> supported);

// What route resolution reads of the instance being built.
struct BuiltinSkeletonBuildContext {
  const MovraConfig& config;  // with its frozen data root
  const TypedRegistry& extensions;
  const AlgorithmsConfig& algorithms;
  RetargetingBindingBuilder build_binding;
};

struct BuiltinSkeletonAvailable {
  RetargetingBinding binding;
};
struct BuiltinSkeletonUnavailable {
  std::string reason;
};

struct BuiltinSkeletonRoute {
  std::variant<BuiltinSkeletonAvailable, BuiltinSkeletonUnavailable> state;
  std::string source;
  // hand.skeleton.<side>, no side when the glove has none valid.
  TargetId target;

  [[nodiscard]] bool available() const noexcept { return state.index() == 0; }
  [[nodiscard]] const RetargetingBinding* binding() const {
    const auto* a = std::get_if<BuiltinSkeletonAvailable>(&state);
    return a == nullptr ? nullptr : &a->binding;
  }
  // Null when available.
  [[nodiscard]] const std::string* reason() const {
    const auto* u = std::get_if<BuiltinSkeletonUnavailable>(&state);
    return u == nullptr ? nullptr : &u->reason;
  }
};

// The route of one glove device; never fails.
[[nodiscard]] BuiltinSkeletonRoute resolve_builtin_skeleton_route(const BuiltinSkeletonPackage& package,
                                                                  const BuiltinSkeletonBuildContext& context,
                                                                  const DeviceSpec& device);

// The routes of the enabled devices of type exactly "glove", in
// configuration order.
[[nodiscard]] std::vector<BuiltinSkeletonRoute> resolve_builtin_skeleton_routes(
    const BuiltinSkeletonPackage& package, const BuiltinSkeletonBuildContext& context);

}  // namespace movra::algorithms
