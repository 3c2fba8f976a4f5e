#pragma once
// Refusals of the typed registries, of target support and of the builders'
// factory lookups.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error_base.hpp"
#include "core/errors/registry_policy.hpp"
#include "core/ids/ids.hpp"

namespace movra {

class RegistryError final : public ErrorBase {
 public:
  // "{registry} registry {kind} registration for {key} conflicts under
  // {policy} policy: existing providers [{existing, ", "}], incoming
  // provider {incoming}"
  struct Conflict {
    std::string key;
    std::string incoming_provider;
    std::vector<std::string> existing_providers;  // in registration order
    std::string registry;
    std::string kind;
    RegistryPolicy policy = RegistryPolicy::Unique;
  };
  // "{registry} registry is frozen; provider {provider} cannot register
  // {kind} for {key}"
  struct Frozen {
    std::string key;
    std::string provider;
    std::string registry;
    std::string kind;
  };
  // "no driver factory registered for {device_type}/{connection}"
  struct MissingDriverFactory {
    DeviceType device_type;
    ConnectionType connection;
  };
  // "no runtime task factory registered for {device_type}"
  struct MissingRuntimeTaskFactory {
    DeviceType device_type;
  };
  // "no source pattern matcher registered for {pattern_kind}"
  struct MissingSourcePatternMatcher {
    std::string pattern_kind;
  };
  // "no module supports target type {target_type}"
  struct UnsupportedTargetType {
    std::string target_type;
  };
  // "{count} modules support target type {target_type}"
  struct AmbiguousTargetType {
    std::string target_type;
    std::size_t count = 0;
  };
  // "invalid {target_type} target: {message}"
  struct InvalidTarget {
    std::string target_type;
    std::string message;
  };

  using Variant =
      std::variant<Conflict, Frozen, MissingDriverFactory, MissingRuntimeTaskFactory,
                   MissingSourcePatternMatcher, UnsupportedTargetType, AmbiguousTargetType, InvalidTarget>;

  MOVRA_VARIANT_ERROR_MEMBERS(RegistryError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
};

}  // namespace movra
