#pragma once
// In place of the retargeting runtime and its services: an assembly that
// keeps the parts the build handed it (so a test sees the stores, bindings,
// routes and registry, and decides when the packages go), and can fail with
// a given text.

#include <memory>
#include <optional>
#include <string>

#include "algorithms/module/algorithms_module.hpp"

namespace movra::algorithms::testing {

class RecordingAssembly final : public AlgorithmServicesAssembly {
 public:
  std::expected<void, std::string> assemble(AlgorithmsBuildParts parts,
                                            const ServiceBuildResources& resources,
                                            ServiceContext& context) const override;

  // Refuse with this text instead of keeping the parts.
  std::optional<std::string> failure;
  mutable std::shared_ptr<AlgorithmsBuildParts> parts;
  mutable std::string provider;
  mutable int calls = 0;
};

}  // namespace movra::algorithms::testing
