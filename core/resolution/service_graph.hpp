// Target support and the service graph: the two checks that run once the
// modules have registered into the frozen "extension" registry.
#pragma once

#include "core/config/records.hpp"
#include "core/errors/registry_error.hpp"
#include "core/errors/service_errors.hpp"
#include "core/registry/registry.hpp"
// require_services, the system builder's check of a factory's services.
#include <expected>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/system/service_requirements.hpp"

namespace movra {

// Exactly one registered target type handler must serve the target's type,
// and that handler must accept the target.
std::expected<void, RegistryError> check_target_support(const TypedRegistry& extensions,
                                                        const Target& target);

// Builds every registered service factory after the services it depends on,
// publishing into a new "service" registry, which comes back frozen.
std::expected<TypedRegistry, ServiceResolutionError> resolve_service_graph(
    const std::vector<RegistryEntry<ServiceFactoryKind>>& factories, const ServiceBuildResources& resources);

// The per-factory tables the graph works on, by factory name.
struct ServiceFactoryDescriptors {
  std::string name;
  std::vector<ServiceDescriptor> declared;
  std::vector<ServiceDescriptor> dependencies;
};

struct ServiceDeclaration {
  ServiceDescriptor descriptor;
  std::string factory;
};

// A cycle among the factories not yet built, as the path from the first
// occurrence of the repeated name: {"a", "b", "a"}. Empty when there is none.
std::vector<std::string> find_service_cycle(const std::vector<ServiceFactoryDescriptors>& descriptors,
                                            const std::vector<ServiceDeclaration>& declarations,
                                            const std::set<std::string>& built);

}  // namespace movra
