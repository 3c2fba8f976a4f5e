/*
 * Stands in for the service assembly in tests: it keeps the parts of a build, or refuses with a
 * preset text.
 */
#include "algorithms/module/testing/recording_assembly.hpp"

namespace movra::algorithms::testing {

std::expected<void, std::string> RecordingAssembly::assemble(AlgorithmsBuildParts built,
                                                             const ServiceBuildResources& /*resources*/,
                                                             ServiceContext& context) const {
  // Count and provider are noted before the refusal, so a failed build shows them too, while
  // `parts` keeps its earlier content.
  ++calls;
  provider = context.provider();
  if (failure) return std::unexpected(*failure);
  parts = std::make_shared<AlgorithmsBuildParts>(std::move(built));
  return {};
}

}  // namespace movra::algorithms::testing
