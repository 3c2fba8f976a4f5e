// The declared-services check of the system build's factories.
#include "core/system/service_requirements.hpp"

#include <string>

namespace movra {

// Walks the declared services in list order and stops at the first one without a provider, so an
// empty list passes. The error holds its own copy of the label and does not depend on the caller's
// buffer.
std::expected<void, ServiceResolutionError> require_services(const TypedRegistry& services,
                                                             std::span<const ServiceDescriptor> required,
                                                             std::string_view consumer_label) {
  for (const auto& service : required) {
    if (service.providers(services).empty()) {
      return std::unexpected(ServiceResolutionError(ServiceResolutionError::MissingDependency{
          std::string(consumer_label), std::string(service.kind_name()), service.instance()}));
    }
  }
  return {};
}

}  // namespace movra
