// Target support, the service graph and its cycle search.
#include "core/resolution/service_graph.hpp"

#include <map>

namespace movra {

// Asks each handler instead of stopping at the first match, so that AmbiguousTargetType can carry
// the full number of handlers serving the type. validate_target is called only once a single
// handler is certain.
std::expected<void, RegistryError> check_target_support(const TypedRegistry& extensions,
                                                        const Target& target) {
  const std::string& type = target.type.text();
  std::vector<const TargetTypeHandler*> serving;
  for (const auto& entry : extensions.all<TargetTypeHandlerKind>()) {
    if (entry.value()->supports_target_type(type)) serving.push_back(entry.value().get());
  }
  if (serving.empty()) return std::unexpected(RegistryError(RegistryError::UnsupportedTargetType{type}));
  if (serving.size() > 1) {
    return std::unexpected(RegistryError(RegistryError::AmbiguousTargetType{type, serving.size()}));
  }
  if (auto error = serving.front()->validate_target(target)) {
    return std::unexpected(RegistryError(RegistryError::InvalidTarget{type, std::move(*error)}));
  }
  return {};
}

namespace {

// The first declaration naming the same service as `wanted`.
const ServiceDeclaration* find_declaration(const std::vector<ServiceDeclaration>& declarations,
                                           const ServiceDescriptor& wanted) {
  for (const auto& d : declarations) {
    if (d.descriptor.same_service(wanted)) return &d;
  }
  return nullptr;
}

// Returns the first match. Names are unique in the tables resolve_service_graph builds, because
// they come from map keys.
const ServiceFactoryDescriptors* find_factory(const std::vector<ServiceFactoryDescriptors>& descriptors,
                                              const std::string& name) {
  for (const auto& d : descriptors) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Depth-first walk along dependencies. `path` is the chain being followed and `done` holds names
// explored to the end without a cycle. With a needing b and b needing a, `path` grows to [a, b],
// the second visit of a matches index 0, and `cycle` becomes {a, b, a}. On true, `path` is left as
// it stood.
bool visit(const std::string& name, const std::vector<ServiceFactoryDescriptors>& descriptors,
           const std::vector<ServiceDeclaration>& declarations, const std::set<std::string>& built,
           std::set<std::string>& done, std::vector<std::string>& path, std::vector<std::string>& cycle) {
  if (built.contains(name)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == name) {
      // Cuts off the lead-in that is not part of the cycle: with path [c, a, b] and name a, the
      // result is {a, b, a}, without c.
      cycle.assign(path.begin() + static_cast<std::ptrdiff_t>(i), path.end());
      cycle.push_back(name);
      return true;
    }
  }
  // Keeps shared dependencies cheap: when b and c both need d, d is walked once.
  if (done.contains(name)) return false;
  path.push_back(name);
  if (const ServiceFactoryDescriptors* factory = find_factory(descriptors, name)) {
    for (const auto& dependency : factory->dependencies) {
      const ServiceDeclaration* declaration = find_declaration(declarations, dependency);
      // An undeclared dependency has no factory to follow and is passed over. A factory that
      // depends on its own service is found here too, as {a, a}.
      if (declaration && visit(declaration->factory, descriptors, declarations, built, done, path, cycle)) {
        return true;
      }
    }
  }
  path.pop_back();
  done.insert(name);
  return false;
}

}  // namespace

// `done` is shared between the starting points, while each one begins with an empty path. Starts
// follow the order of `descriptors`, so the same tables give the same cycle.
std::vector<std::string> find_service_cycle(const std::vector<ServiceFactoryDescriptors>& descriptors,
                                            const std::vector<ServiceDeclaration>& declarations,
                                            const std::set<std::string>& built) {
  std::set<std::string> done;
  std::vector<std::string> cycle;
  for (const auto& factory : descriptors) {
    std::vector<std::string> path;
    if (visit(factory.name, descriptors, declarations, built, done, path, cycle)) return cycle;
  }
  return {};
}

// Duplicate services and missing dependencies are refused before a factory is built. A cycle shows
// only later, when a pass finds nothing ready, so factories that do not depend on it have been
// built by then. With no factories the result is an empty frozen registry.
std::expected<TypedRegistry, ServiceResolutionError> resolve_service_graph(
    const std::vector<RegistryEntry<ServiceFactoryKind>>& factories, const ServiceBuildResources& resources) {
  using E = ServiceResolutionError;
  // Factories by name, byte order.
  struct Factory {
    // Both pointers are borrowed from the caller's entries, which must live through the whole
    // call.
    const ProviderId* provider;
    const ServiceFactory* factory;
  };
  std::map<std::string, Factory> by_name;
  for (const auto& entry : factories)
    by_name.emplace(entry.key(), Factory{&entry.provider(), entry.value().get()});

  // Each factory is asked for its lists once, and the checks, the ordering and the build all work
  // from these copies. The vector must not grow after this loop, because `ready` keeps pointers
  // into it.
  std::vector<ServiceFactoryDescriptors> descriptors;
  for (const auto& [name, f] : by_name) {
    auto declared = f.factory->service_descriptors();
    auto dependencies = f.factory->dependencies();
    descriptors.push_back({name, std::move(declared), std::move(dependencies)});
  }

  std::vector<ServiceDeclaration> declarations;
  for (const auto& d : descriptors) {
    for (const auto& service : d.declared) {
      // Looked up before the push, so a factory declaring one service twice is also refused, with
      // its own name on both sides.
      if (const ServiceDeclaration* earlier = find_declaration(declarations, service)) {
        return std::unexpected(E(E::DuplicateService{std::string(service.kind_name()), service.instance(),
                                                     earlier->factory, d.name}));
      }
      declarations.push_back({service, d.name});
    }
  }
  // Needs the complete declarations: a factory may depend on a service of one that comes later by
  // name.
  for (const auto& d : descriptors) {
    for (const auto& dependency : d.dependencies) {
      if (!find_declaration(declarations, dependency)) {
        return std::unexpected(
            E(E::MissingDependency{d.name, std::string(dependency.kind_name()), dependency.instance()}));
      }
    }
  }

  TypedRegistry services = TypedRegistry::create("service");
  std::set<std::string> built;
  // Each pass builds at least one factory or returns an error, so the loop ends. If b needs a
  // service of a, the first pass builds a alone and the second builds b.
  while (built.size() < descriptors.size()) {
    // Readiness is decided against the built set as it stood when the pass began.
    std::vector<const ServiceFactoryDescriptors*> ready;
    for (const auto& d : descriptors) {
      if (built.contains(d.name)) continue;
      bool all_built = true;
      for (const auto& dependency : d.dependencies) {
        const ServiceDeclaration* declaration = find_declaration(declarations, dependency);
        all_built = all_built && declaration && built.contains(declaration->factory);
      }
      if (all_built) ready.push_back(&d);
    }
    // Dependencies are known to be declared, so with nothing ready each remaining factory waits
    // for another remaining one or for itself. That means a cycle exists and the search will find
    // it.
    if (ready.empty())
      return std::unexpected(E(E::Cycle{find_service_cycle(descriptors, declarations, built)}));
    for (const ServiceFactoryDescriptors* d : ready) {
      const Factory& f = by_name.at(d->name);
      ServiceContext context(*f.provider, services, d->dependencies, d->declared);
      if (auto ok = f.factory->build(resources, context); !ok) {
        return std::unexpected(E(E::FactoryFailed{d->name, ok.error().message(), ok.error().missing()}));
      }
      // A successful build is not taken as proof. Each declared service must be in the registry,
      // and its entries must come from this factory's provider alone; an entry from another
      // provider gives NotProvided as well.
      for (const auto& service : d->declared) {
        const auto providers = service.providers(services);
        bool provided = !providers.empty();
        for (const auto& p : providers) provided = provided && p == *f.provider;
        if (!provided) {
          return std::unexpected(
              E(E::NotProvided{d->name, std::string(service.kind_name()), service.instance()}));
        }
      }
      // Marked as built only after the check above, since dependants in the next pass rely on the
      // services being there.
      built.insert(d->name);
    }
  }
  services.freeze();
  return services;
}

}  // namespace movra
