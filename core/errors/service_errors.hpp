#pragma once
// Failures of the service graph and refusals of a factory's service context.
// A service is written as its kind name followed by its instance in square
// brackets, as in retargeting_service[default].

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error_base.hpp"
#include "core/errors/refusal.hpp"
#include "core/errors/registry_error.hpp"

namespace movra {

class ServiceResolutionError final : public ErrorBase {
 public:
  // "service {kind}[{instance}] is declared by both {first} and {second}"
  struct DuplicateService {
    std::string kind;
    std::string instance;
    std::string first_factory;
    std::string second_factory;
  };
  // "service factory {factory} requires missing service {kind}[{instance}]";
  // `factory` is a consumer label where no factory is concerned.
  struct MissingDependency {
    std::string factory;
    std::string kind;
    std::string instance;
  };
  // "service factory {factory} did not provide declared service
  // {kind}[{instance}]"
  struct NotProvided {
    std::string factory;
    std::string kind;
    std::string instance;
  };
  // "cyclic service dependencies: {path, " -> "}"
  struct Cycle {
    std::vector<std::string> path;
  };
  // "service factory {factory} failed: {message}"; what the factory found
  // missing, when it said.
  struct FactoryFailed {
    std::string factory;
    std::string message;
    std::optional<MissingDetails> missing{};
  };

  using Variant = std::variant<DuplicateService, MissingDependency, NotProvided, Cycle, FactoryFailed>;

  MOVRA_VARIANT_ERROR_MEMBERS(ServiceResolutionError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
};

class ServiceAccessError final : public ErrorBase {
 public:
  // The registry error's message.
  struct Registry {
    RegistryError error;
  };
  // "undeclared service dependency {kind}[{instance}]"
  struct UndeclaredDependency {
    std::string instance;
    std::string kind;
  };
  // "undeclared service publication {kind}[{instance}] by provider {provider}"
  struct UndeclaredPublication {
    std::string instance;
    std::string provider;
    std::string kind;
  };

  using Variant = std::variant<Registry, UndeclaredDependency, UndeclaredPublication>;

  MOVRA_VARIANT_ERROR_MEMBERS(ServiceAccessError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
};

}  // namespace movra
