#pragma once
// Registries for capture tests: packages with a given id, version and
// calibration workflow over a really loaded library (the stand-in hand
// library, of which nothing is called), and registries made by
// AlgorithmRegistry::create from bindings over them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/registry/registry.hpp"

namespace movra::algorithms::testing {

// TargetId::parse of a text the test knows to be valid (throws otherwise).
TargetId target(std::string_view canonical_text);

// A loaded package "id" at "version" whose calibration manifest declares
// `stages`.
ResolvedNativePackage resolved_package(const std::string& id,
                                       std::vector<CalibrationWorkflowStage> stages = {},
                                       const std::string& version = "1.0.0");

class RegistryBuilder {
 public:
  RegistryBuilder& route(std::string source, std::string_view target_text, ResolvedNativePackage package);
  // An unavailable built-in skeleton route of `source`.
  RegistryBuilder& unavailable(std::string source, std::string_view target_text, std::string reason);
  // Throws with the registry's text when create() refuses the bindings.
  [[nodiscard]] std::shared_ptr<const AlgorithmRegistry> build() const;

 private:
  ResolvedBindings bindings_;
};

}  // namespace movra::algorithms::testing
