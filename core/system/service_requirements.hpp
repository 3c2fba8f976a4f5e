#pragma once
// The check that runs before any factory of the system build: every service
// the factory declared it needs must have been published. It lives with the
// system builder, which runs it for every driver, task and before-execute
// factory; system resolution reaches it through the builder.

#include <expected>
#include <span>
#include <string_view>

#include "core/errors/service_errors.hpp"
#include "core/registry/service_descriptor.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

// Every required service must have a provider in `services`, checked in list
// order; the first missing one is MissingDependency naming `consumer_label`
// where a factory name stands ("service factory {label} requires missing
// service {kind}[{instance}]").
std::expected<void, ServiceResolutionError> require_services(const TypedRegistry& services,
                                                             std::span<const ServiceDescriptor> required,
                                                             std::string_view consumer_label);

}  // namespace movra
