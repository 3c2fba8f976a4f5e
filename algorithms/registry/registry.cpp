/*
 * Turns resolved bindings into a read-only set of indexes that tell which package a source and
 * target pair runs. create turns bindings into routes, lists the unavailable skeleton routes,
 * gathers one package per id from the finished routes, and has verify read everything back through
 * the lookups before sharing it. The maps hold positions in the vectors, not pointers, so the
 * vectors can grow during the build. Skeleton routes are indexed only if
 * with_builtin_skeleton_routes has put their bindings into the set first, since create takes
 * routes from the binding list alone.
 */
#include "algorithms/registry/registry.hpp"

namespace movra::algorithms {
namespace {

// Field by field: the manifests, then the one loaded package they share.
bool same_registry_package(const ResolvedNativePackage& a, const ResolvedNativePackage& b) {
  return a.retargeting == b.retargeting && a.calibration == b.calibration && a.package == b.package;
}

}  // namespace

std::vector<std::string> collect_target_algorithm_ids(const MovraConfig& config) {
  std::vector<std::string> ids;
  for (const Target& target : config.targets) {
    for (const TargetAlgorithm& algorithm : target.algorithms) ids.push_back(algorithm.id);
  }
  return ids;
}

ResolvedBindings with_builtin_skeleton_routes(ResolvedBindings bindings,
                                              std::vector<BuiltinSkeletonRoute> routes) {
  // The bindings are copied before `routes` is moved below, as binding() points to data reached
  // through the route. It is null for an unavailable route, which adds no binding.
  for (const BuiltinSkeletonRoute& route : routes) {
    if (const RetargetingBinding* binding = route.binding()) bindings.bindings.push_back(*binding);
  }
  bindings.builtin_skeleton_routes = std::move(routes);
  return bindings;
}

std::expected<std::shared_ptr<const AlgorithmRegistry>, std::string> AlgorithmRegistry::create(
    const ResolvedBindings& bindings) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<AlgorithmRegistry> registry(new AlgorithmRegistry());
  for (const RetargetingBinding& binding : bindings.bindings) {
    // Pass-through bindings run no package and get no route, so calibration_route returns null for
    // them.
    if (binding.pass_through) continue;
    if (!binding.capabilities || binding.capabilities->package == nullptr) {
      return std::unexpected("configured calibration route " + binding.source + " -> " +
                             binding.target.text() + " has no resolved package");
    }
    // The index entry is made before the route is appended, so the current size is the position
    // the route will get: the third route is stored as 2. The push_back below must follow with no
    // other in between.
    const auto [at, inserted] =
        registry->route_index_.try_emplace({binding.source, binding.target.text()}, registry->routes_.size());
    if (!inserted) {
      return std::unexpected("duplicate configured calibration route " + binding.source + " -> " +
                             binding.target.text());
    }
    registry->routes_by_source_[binding.source].push_back(at->second);
    const PackageCapabilities& capabilities = *binding.capabilities;
    registry->routes_.push_back({binding.source, binding.target,
                                 ResolvedNativePackage{capabilities.retargeting, capabilities.calibration,
                                                       capabilities.package, std::nullopt},
                                 binding.bone_configuration});
  }
  for (const BuiltinSkeletonRoute& route : bindings.builtin_skeleton_routes) {
    // Available routes have no reason and are skipped, as their bindings were handled above.
    if (const std::string* reason = route.reason()) {
      registry->unavailable_.push_back(
          {route.source, route.target, std::string(kBuiltinSkeletonPackageId), *reason});
    }
  }
  for (const ConfiguredCalibrationRoute& route : registry->routes_) {
    // The first route that uses a package id supplies its entry. Routes using A, B, A give the
    // packages A, B with A at 0 and B at 1, and the third route only has its version compared.
    const auto [at, inserted] =
        registry->package_index_.try_emplace(route.package_id(), registry->packages_.size());
    if (inserted) {
      registry->packages_.push_back(route.package);
      continue;
    }
    const std::string& indexed = registry->packages_[at->second].version_text();
    if (indexed != route.version_text()) {
      return std::unexpected("configured package " + route.package_id() + " resolved to both " + indexed +
                             " and " + route.version_text());
    }
  }
  if (auto verified = registry->verify(); !verified) return std::unexpected(std::move(verified.error()));
  return registry;
}

std::expected<void, std::string> AlgorithmRegistry::verify() const {
  for (const ConfiguredCalibrationRoute& route : routes_) {
    // Uses the public lookup, so the check covers the same path that callers take.
    const ConfiguredCalibrationRoute* found = calibration_route(route.source, route.target);
    if (found == nullptr || found->source != route.source || found->target != route.target ||
        !same_registry_package(found->package, route.package) ||
        found->bone_configuration != route.bone_configuration) {
      return std::unexpected("configured calibration route index is inconsistent for " + route.source +
                             " -> " + route.target.text());
    }
    const auto position = package_position(route.package_id());
    if (!position || *position >= packages_.size()) {
      return std::unexpected("configured package index is missing " + route.package_id());
    }
    const ResolvedNativePackage& indexed = packages_[*position];
    if (indexed.version_text() != route.version_text()) {
      return std::unexpected("configured package index version differs for " + indexed.package_id());
    }
  }
  for (const ResolvedNativePackage& package : packages_) {
    // The loop above proves that each route has its package. This one proves the reverse, that no
    // package is listed without a route.
    bool used = false;
    for (const ConfiguredCalibrationRoute& route : routes_)
      used = used || route.package_id() == package.package_id();
    if (!used)
      return std::unexpected(std::string("configured package index contains an unreferenced package"));
  }
  return {};
}

std::optional<std::size_t> AlgorithmRegistry::package_position(std::string_view package_id) const {
  // The map's transparent comparison finds a string_view without building a string.
  const auto found = package_index_.find(package_id);
  if (found == package_index_.end()) return std::nullopt;
  return found->second;
}

const ConfiguredCalibrationRoute* AlgorithmRegistry::calibration_route(std::string_view source,
                                                                       const TargetId& target) const {
  // The key is a pair of strings under the default comparison, so both have to be built for each
  // lookup.
  const auto found = route_index_.find({std::string(source), target.text()});
  if (found == route_index_.end() || found->second >= routes_.size()) return nullptr;
  // The pointer goes into routes_, so it is valid only while the caller holds the registry.
  return &routes_[found->second];
}

std::vector<const ConfiguredCalibrationRoute*> AlgorithmRegistry::source_routes(
    std::string_view source) const {
  std::vector<const ConfiguredCalibrationRoute*> result;
  const auto found = routes_by_source_.find(source);
  if (found == routes_by_source_.end()) return result;
  // Positions were added in binding order, which the result keeps.
  for (const std::size_t position : found->second) {
    if (position < routes_.size()) result.push_back(&routes_[position]);
  }
  return result;
}

}  // namespace movra::algorithms
