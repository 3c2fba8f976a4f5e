#include "algorithms/registry/registry.hpp"

namespace movra::algorithms {

AlgorithmRegistry::AlgorithmRegistry(std::vector<ConfiguredCalibrationRoute> routes,
                                     std::vector<UnavailableSkeletonRoute> unavailable_skeleton_routes)
    : unavailable_(std::move(unavailable_skeleton_routes)) {
  routes_.reserve(routes.size());
  for (ConfiguredCalibrationRoute& route : routes) {
    const auto [at, inserted] = route_index_.try_emplace({route.source, route.target.text()}, routes_.size());
    if (!inserted) continue;
    routes_by_source_[route.source].push_back(at->second);
    if (package_index_.try_emplace(route.package_id(), packages_.size()).second) {
      packages_.push_back(route.package);
    }
    routes_.push_back(std::move(route));
  }
}

std::optional<std::size_t> AlgorithmRegistry::package_position(std::string_view package_id) const {
  const auto found = package_index_.find(package_id);
  if (found == package_index_.end()) return std::nullopt;
  return found->second;
}

const ConfiguredCalibrationRoute* AlgorithmRegistry::calibration_route(std::string_view source,
                                                                       const TargetId& target) const {
  const auto found = route_index_.find({std::string(source), target.text()});
  if (found == route_index_.end() || found->second >= routes_.size()) return nullptr;
  return &routes_[found->second];
}

std::vector<const ConfiguredCalibrationRoute*> AlgorithmRegistry::source_routes(
    std::string_view source) const {
  std::vector<const ConfiguredCalibrationRoute*> result;
  const auto found = routes_by_source_.find(source);
  if (found == routes_by_source_.end()) return result;
  for (const std::size_t position : found->second) {
    if (position < routes_.size()) result.push_back(&routes_[position]);
  }
  return result;
}

}  // namespace movra::algorithms
